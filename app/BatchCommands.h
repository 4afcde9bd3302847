#pragma once
// The batch commands, each one job without a window and with an exit status: pelmo rescue
// reads one disk (or a series) into an image, pelmo write writes an image back to a disk: the
// headless platform, discovery once, the questions answered from the command line; the lines go
// to stderr, with a progress bar on the last line when stderr is a terminal; SIGINT, SIGTERM or
// SIGHUP end the work. pelmo ls and pelmo extract list and copy out the files of an image.
// Trap: the exit status is the command's whole answer (see TBatchExit); keep it stable.
#include <functional>
#include <string>

#include "app/Options.h"

namespace app {

enum TBatchExit : int {
  batch_all_read = 0,     // every sector read, the image written
  batch_some_bad = 1,     // the image written, but some sectors stayed bad (or none to read)
  batch_usage = 2,        // the command line cannot be used
  batch_no_drive = 3,     // no usable interface, or no drive answered as D1
  batch_not_written = 4,  // the image file was not written
  batch_interrupted = 5,  // stopped by a signal; what was read is in NAME.partial.EXT
  // The write's own, beside those it shares with the rescue (0 all written, 1 some sectors
  // failed, 2 usage, 3 no interface or drive, 4 the image, 5 stopped by a signal).
  batch_disk_refused = 6,  // write-protected, another format, format refused
  // The extraction's own: a file could not be written into the folder.
  batch_not_extracted = 7,
  // The catalog command's own: the catalog could not be opened.
  batch_no_catalog = 8,
};

// Makes the FTDI library of an --interface value; false with a one-line message when it cannot.
using TInterfaceFactory =
    std::function<bool(const std::string& spec, TFtdiChoice& out, std::string& error)>;

// argv[0] is "rescue". Runs the whole command and returns its exit status.
int RescueCommand(int argc, char** argv, const TInterfaceFactory& createInterface);

// The usage text of the command.
std::string RescueUsage();

// pelmo write IMAGE [--format] [--verify] [--speed SPEED] [--drive N] [--interface SPEC]:
// argv[0] is "write". Runs the whole command and returns its exit status.
int WriteCommand(int argc, char** argv, const TInterfaceFactory& createInterface);

// The usage text of the write command.
std::string WriteUsage();

// pelmo ls IMAGE [--long] [--json] and pelmo extract IMAGE [FILE...] [--to DIR]: argv[0] is
// the command's word. They read an image file only: 0 every file intact (extract: written), 1
// a file damaged or the disk without a DOS, 2 usage, 4 not a disk image, 7 (extract) a file
// that could not be written.
int LsCommand(int argc, char** argv);
int ExtractCommand(int argc, char** argv);
std::string LsUsage();
std::string ExtractUsage();

// pelmo identify IMAGE... [--dat FILE]... [--library DIR] and pelmo merge IMAGE... --out FILE
// [--library DIR]: argv[0] is the command's word. They read image files (and DATs) only;
// identify: 0 every image identified, 1 one is not, 2 usage, 4 an image or a DAT that cannot
// be read; merge: 0 every sector good and no conflict, 1 a conflict or sectors still bad, 2
// usage, 4 a read that cannot be used, or the image not written.
int IdentifyCommand(int argc, char** argv);
int MergeCommand(int argc, char** argv);
std::string IdentifyUsage();
std::string MergeUsage();
// pelmo catalog list|show N|find|dupes|export: argv[0] is "catalog". 0 something listed or
// found, 1 nothing found, 2 usage, 8 the catalog cannot be opened.
int CatalogCommand(int argc, char** argv);
std::string CatalogUsage();

}  // namespace app
