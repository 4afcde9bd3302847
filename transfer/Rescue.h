#pragma once
// Rescue: one disk into an image file. The drive's status and format (asked again when they
// fail, and settled before anything is written), the speed, then every sector in ascending
// order with one recovery and one more try, more passes over the sectors still bad when asked,
// and the image written whole, through a temporary file renamed over the target, with its
// report and picture beside it. The caller has asked the user the questions before the work
// (the file, the overwrite question, resuming, ENTER) and passes the answers in a TRescueJob;
// what the rescue shows goes to its TTransferEvents.
// Trap: it processes messages after every read attempt, so handlers run inside it. A reading
// that ends early (the application terminating, the interface or the drive lost) keeps what was
// read in NAME.partial.EXT beside the target; the target itself is never touched then.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive/Atr.h"
#include "archive/Contents.h"
#include "archive/SectorStates.h"
#include "platform/Application.h"
#include "platform/Hash.h"
#include "sio/Geometry.h"
#include "sio/Protocol.h"
#include "transfer/AtxTrack.h"
#include "transfer/TransferEvents.h"

namespace sio {
class TAtari;
class TTenfifty;
}  // namespace sio

namespace transfer {

enum TRescueOutcome : uint8_t {
  rescue_cancelled,          // the save dialog was cancelled
  rescue_declined,           // No to the overwrite question
  rescue_terminated_prompt,  // the application ended at "Press ENTER to START."; nothing read
  rescue_no_drive,           // the drive never answered its status request; nothing read
  rescue_unreadable_format,  // the drive reported a format that cannot be read; no file touched
  rescue_speed_refused,      // the speed asked for cannot be made by the interface; nothing read
  rescue_interrupted,        // the application ended during the reading; the partial image kept
  rescue_interface_lost,     // the interface went away during the reading; the partial image kept
  rescue_drive_silent,       // the drive stopped answering during the reading; the partial kept
  rescue_partial_kept,       // a partial image is there and nobody said to resume or discard it
  rescue_other_disk,         // the disk is not the one of the partial image resumed; nothing read
  rescue_completed,          // every sector tried and the image written
};

struct TRescueResult {
  TRescueOutcome Outcome = rescue_cancelled;
  std::string FileName;      // as the save dialog gave it
  std::string WrittenTo;     // where the image (or the partial image) went; empty: nowhere
  uint16_t Total = 0;        // sectors of the format
  uint16_t SectorsRead = 0;  // read well (ok or empty)
  uint16_t BadSectors = 0;
  uint16_t Done = 0;          // sectors finished (read or given up), from sector 1 on
  bool ImageWritten = false;  // the whole image is at FileName
  sio::TSpeed Speed;          // the speed the reading began at
  uint16_t AtStandard = 0;    // sectors that failed at high speed and were asked again at standard
  bool SwitchedToStandard = false;  // high speed failed too often: the rest at standard
  uint8_t Passes = 0;               // passes made over the disk
  bool Resumed = false;             // the sectors good in a partial image were kept
  uint16_t BytesKept = 0;           // bad sectors whose drive's bytes the image holds
  bool GeometryForced = false;      // the disk was read in the geometry the user gave
  archive::TDiskContents Contents;  // what the image written holds, as its DOS says
  platform::THashes Hashes;         // of the image file written
  platform::THashes DataHashes;     // of its sectors alone (no ATR header)
  std::string ReportPath;           // the report written beside the image; empty: none
  std::string JsonPath;
  std::string PicturePath;
  std::vector<std::string> NotWritten;  // the files beside the image that could not be written
  std::string Sha256;                   // of the image read, when it was saved
  bool SameAsPrevious = false;          // the same data as the previous disk of a series
  // An ATX image: the tracks with copy protection on them (duplicates, weak, CRC errors or
  // missing sectors), and the worst fit of the sectors' positions, a fraction of a turn.
  uint8_t ProtectedTracks = 0;
  double WorstFit = 0;
  // An ATR or XFD image: the bad sectors that look made so on purpose (a CRC error, a missing
  // or deleted mark, bytes that change), which an ATX image would keep.
  std::vector<uint16_t> Protected;
};

// What an archivist asks of a rescue beyond the single pass.
struct TRescueOptions {
  uint8_t Retries = 0;          // more passes over the sectors still bad
  bool Report = true;           // NAME.txt beside the image
  bool Json = false;            // NAME.json beside the image
  bool Picture = true;          // NAME.png beside the image
  bool Resume = false;          // continue from NAME.partial.EXT and its report
  bool DiscardPartial = false;  // read the disk anew although NAME.partial.EXT is there
  // The disk's geometry whatever the drive reports (--geometry); Tracks 0: the drive's.
  sio::TDiskGeometry Geometry;
  // An ATX image (a name ending in .atx): the most turns of the disk spent on each track.
  uint16_t AtxTurns = kDefaultAtxTurns;
  // What the report says of the program and the interface.
  std::string Program;
  std::string Interface;
  std::string Serial;
};

// What to do when the image cannot be written to path (error says why): true with another path
// to try, false to give the image up.
using TWriteFailure =
    std::function<bool(const std::string& path, const std::string& error, std::string& next)>;

// The answers the user gave before the work.
struct TRescueJob {
  std::string FileName;  // the image's full path
  // Keep the good sectors of NAME.partial.EXT and read only the rest. Resuming or not, a partial
  // image is removed or replaced only by an image that holds every sector it holds good.
  bool Resume = false;
  // A file at FileName when the questions were asked may be replaced; one that appears there
  // later never is: the image then goes beside it under a free name.
  bool Replace = false;
  // In a series, the previous disk's image: an image with the same SHA-256 is kept as
  // NAME.same.EXT, said with the previous disk's name.
  std::string SameAsSha256;
  std::string SameAsName;
};

// What the rescue works with; everything is owned by the caller (the form, or the batch
// command's session).
struct TRescueContext {
  platform::TApplication& App;
  TTransferEvents& Events;
  sio::TAtari& Atari;
  archive::TAtr*& AtrImage;                         // set while the reading runs
  std::unique_ptr<archive::TSectorStates>& States;  // the current run's; kept after it
  sio::TSpeedChoice Speed = {};                     // the speed asked for
  TRescueOptions Options = {};
  TWriteFailure OnWriteFailure = nullptr;  // none: the image is given up
  // The first sectors all failed (the format may be wrong): whether to go on; none: go on.
  std::function<bool()> GoOnAfterFailures = nullptr;
  // Whether the user asked to stop the reading (the program goes on); none: only the end of
  // the program stops it.
  std::function<bool()> StopAsked = nullptr;
};

// The sectors after the boot sectors that, all failing, make the rescue say the format may be
// wrong.
inline constexpr uint16_t kFailuresFromTheStart = 20;

// Largest sector the drive's buffer and the overlay's eight rows hold.
inline constexpr uint16_t kMaxSectorSize = 256;

// The text of the line that refuses a format, or empty when the format can be read into an
// image of that kind.
std::string UnreadableFormat(uint8_t tracks, uint16_t sectorsPerTrack, uint16_t bytesPerSector,
                             archive::TImageKind kind = archive::image_atr);

// The partial image's name beside a target: "disk.atr" gives "disk.partial.atr".
std::string PartialPath(const std::string& fileName);

TRescueResult Rescue(TRescueContext& context, sio::TTenfifty& drive, const TRescueJob& job);

}  // namespace transfer
