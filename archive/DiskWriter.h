#pragma once
// WriteDisk: an image written back to the disk in a drive. The drive's status (a write-protected
// disk is refused), its format (PERCOM, or the status's), the format the image needs (the disk
// formatted to it when asked, else the disk's must equal it), then every sector of the image in
// ascending order with one recovery and one more try, and, when asked, every written sector read
// back and compared. Nothing is written before the status and the format are settled.
// Trap: it processes messages after every sector, so handlers run inside it; the drive's speed
// is back at the standard one whenever it returns.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/ImageReader.h"
#include "archive/SectorStates.h"
#include "platform/Application.h"
#include "sio/protocol.h"

namespace sio {
class TAtari;
class TTenfifty;
}  // namespace sio

namespace archive {

// Where the writing stands, for a progress display.
struct TWriteProgress {
  uint8_t Track = 0;
  uint16_t Sector = 0;  // within the track, from 1
  uint16_t N = 0;       // absolute sector number, from 1
  uint16_t Total = 0;   // sectors to write (or to read back)
  uint16_t Done = 0;    // sectors finished before this one
  uint16_t Failed = 0;  // sectors that failed so far
  bool Verifying = false;
  bool HighSpeed = false;
  bool Finished = false;
};

enum class TWriteOutcome {
  no_drive,         // the drive never answered its status request; nothing written
  write_protected,  // the disk is write-protected; nothing written
  format_mismatch,  // the disk's format is not the image's (and no format was asked); nothing
  format_failed,    // the format was refused, failed or reported bad sectors; nothing written
  speed_refused,    // the speed asked for cannot be made by the interface; nothing written
  interrupted,      // the application ended while the disk was being written
  interface_lost,   // the interface went away while the disk was being written
  drive_silent,     // the drive stopped answering while the disk was being written
  given_up,         // every write failed for a run of sectors (a disk not formatted, say)
  completed,        // every sector of the image tried (and read back when asked)
};

struct TWriteResult {
  TWriteOutcome Outcome = TWriteOutcome::no_drive;
  sio::TDiskGeometry DiskFormat;  // as the drive reported it before anything was done
  bool Formatted = false;
  uint16_t Total = 0;                // sectors the image holds (and are written)
  uint16_t Written = 0;              // written well
  std::vector<uint16_t> Failed;      // sectors whose writes failed twice
  uint16_t Verified = 0;             // read back equal to the image
  std::vector<uint16_t> Mismatched;  // read back different, or not readable
  sio::TSpeed Speed;                 // the speed the writing began at
};

struct TWriteOptions {
  bool Format = false;  // format the disk to the image's format first
  bool Verify = false;  // read every written sector back and compare it
};

// What the writing shows, in the order it does so. The window's implementation writes to the
// text screen; the batch command's to stderr.
class TWriteView {
 public:
  virtual ~TWriteView() = default;
  // Text at the cursor of the screen's log, then a line end if newLine.
  virtual void Print(const std::string& text, bool newLine) = 0;
  virtual void NewLine() = 0;
  // From now on the log scrolls above the rows of the progress and status lines.
  virtual void KeepStatusRows() = 0;
  // The sector map shows states; it replaces the previous run's map.
  virtual void ShowMap(TSectorStates& states, uint8_t sectorsPerTrack, uint8_t tracks) = 0;
  // The sector buffer is shown, 32 bytes a row, for sectors of bytesPerSector bytes.
  virtual void ShowSectorBuffer(uint16_t bytesPerSector) = 0;
  // Before each sector is written or read back: the progress line and the drive sound.
  virtual void Attempt(const TWriteProgress& progress) = 0;
  // The screen's image shows the map as it stands now.
  virtual void Refresh() = 0;
  // The bytes of the sector being written, or read back.
  virtual void SectorBuffer(const uint8_t* bytes, uint16_t n) = 0;
  // After the last sector (or when the writing stops early): the buffer and the map are hidden.
  virtual void EndWriting(const TWriteProgress& last) = 0;
};

// What the writing works with; everything is owned by the caller.
struct TWriteContext {
  platform::TApplication& App;
  TWriteView& View;
  sio::TAtari& Atari;
  std::unique_ptr<TSectorStates>& States;  // the current run's; replaced by each run, kept after
  sio::TSpeedChoice Speed = {};
  TWriteOptions Options = {};
};

// "D1" for device $31, "D2" for $32.
std::string DriveName(uint8_t deviceId);

// Whether the drive's last status reports a write-protected disk.
bool IsWriteProtected(const sio::TTenfifty& drive);

// Asks the drive for its status and format (PERCOM, else the status's) as the writing does
// before it begins; false when the drive does not answer its status.
bool AskDiskFormat(sio::TTenfifty& drive, sio::TDiskGeometry& format, bool& hasPercom);

TWriteResult WriteDisk(TWriteContext& context, sio::TTenfifty& drive, const TImageData& image);

}  // namespace archive
