#pragma once
// The batch command: pelmo rescue --out FILE.atr [--overwrite] [--interface SPEC]. One disk, no
// window: the headless platform, discovery once, the rescue with the save dialog answered by FILE,
// the overwrite question by --overwrite and ENTER typed; the screen's lines go to stderr, with a
// progress bar on the last line when stderr is a terminal. SIGINT or SIGTERM end the reading.
// Trap: the exit status is the command's whole answer (see TBatchExit); keep it stable.
#include <functional>
#include <string>

#include "app/options.h"

namespace app {

enum TBatchExit : int {
  batch_all_read = 0,     // every sector read, the image written
  batch_some_bad = 1,     // the image written, but some sectors stayed bad (or none to read)
  batch_usage = 2,        // the command line cannot be used
  batch_no_drive = 3,     // no usable interface, or no drive answered as D1
  batch_not_written = 4,  // the image file was not written
  batch_interrupted = 5,  // stopped by a signal; what was read is in NAME.partial.EXT
};

// Makes the FTDI library of an --interface value; false with a one-line message when it cannot.
using TInterfaceFactory =
    std::function<bool(const std::string& spec, TFtdiChoice& out, std::string& error)>;

// argv[0] is "rescue". Runs the whole command and returns its exit status.
int BatchRescue(int argc, char** argv, const TInterfaceFactory& createInterface);

// The usage text of the command.
std::string BatchUsage();

// The write command's exit statuses beside those it shares with the rescue (0 all written, 1
// some sectors failed, 2 usage, 3 no interface or drive, 4 the image, 5 stopped by a signal).
inline constexpr int batch_disk_refused = 6;  // write-protected, another format, format refused

// pelmo write IMAGE [--format] [--verify] [--speed SPEED] [--drive N] [--interface SPEC]:
// argv[0] is "write". Runs the whole command and returns its exit status.
int BatchWrite(int argc, char** argv, const TInterfaceFactory& createInterface);

// The usage text of the write command.
std::string WriteUsage();

}  // namespace app
