#pragma once
// Write: an image written back to the disk in a drive. The drive's status (a write-protected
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
#include "sio/Geometry.h"
#include "sio/Protocol.h"
#include "transfer/TransferEvents.h"

namespace sio {
class TAtari;
class TTenfifty;
}  // namespace sio

namespace transfer {

enum TWriteOutcome : uint8_t {
  write_no_drive,         // the drive never answered its status request; nothing written
  write_protected,        // the disk is write-protected (from ProtectedAt on, when set)
  write_format_mismatch,  // the disk's format is not the image's (and no format was asked)
  write_format_failed,    // the format was refused, failed or reported bad sectors
  write_speed_refused,    // the speed asked for cannot be made by the interface
  write_interrupted,      // the application ended while the disk was being written
  write_interface_lost,   // the interface went away while the disk was being written
  write_drive_silent,     // the drive stopped answering while the disk was being written
  write_given_up,         // every write failed for a run of sectors (a disk not formatted, say),
                          // or too many of them (TooManyFailed)
  write_completed,        // every sector of the image tried (and read back when asked)
};

struct TWriteResult {
  TWriteOutcome Outcome = write_no_drive;
  sio::TDiskGeometry DiskFormat;  // as the drive reported it before anything was done
  bool Formatted = false;
  uint16_t Total = 0;                // sectors the image holds (and are written)
  uint16_t Written = 0;              // written well
  std::vector<uint16_t> Failed;      // sectors whose writes failed twice
  uint16_t Verified = 0;             // read back equal to the image
  std::vector<uint16_t> Mismatched;  // read back different, or not readable
  sio::TSpeed Speed;                 // the speed the writing began at
  // Where a writing that stopped early stopped: the first sector of the image not written
  // (0 when every one was tried), and whether it stopped while reading back.
  uint16_t StoppedAt = 0;
  bool StoppedVerifying = false;
  uint16_t ProtectedAt = 0;        // the write-protect tab found when this sector was written
  bool FormatInterrupted = false;  // stopped while the drive was formatting the disk
  bool TooManyFailed = false;      // given up for the share of sectors that failed
};

struct TWriteOptions {
  bool Format = false;  // format the disk to the image's format first
  bool Verify = false;  // read every written sector back and compare it
};

// What the writing works with; everything is owned by the caller.
struct TWriteContext {
  platform::TApplication& App;
  TTransferEvents& Events;
  sio::TAtari& Atari;
  std::unique_ptr<archive::TSectorStates>& States;  // the current run's; kept after it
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

TWriteResult Write(TWriteContext& context, sio::TTenfifty& drive, const archive::TImageData& image);

}  // namespace transfer
