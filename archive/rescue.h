#pragma once
// Rescue: one disk into an ATR image. The file from the save dialog (and the overwrite
// question), ENTER, the drive's status and format, every sector in ascending order with one
// recovery and one more try, the image written when the writer is released at the end.
// Trap: it processes messages after every read attempt, so handlers run inside it; when the
// application terminates during the reading the image file is left empty. A file that cannot be
// created or written raises the platform error to the caller, with AtrImage emptied.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/Application.h"
#include "platform/Dialogs.h"
#include "ui/config.h"

namespace sio {
class TAtari;
class TTenfifty;
}  // namespace sio
namespace ui {
class TAtariScreen;
}  // namespace ui

namespace archive {

class TAtr;
class TDiskMap;

// Where one read attempt stands, for a progress display.
struct TRescueProgress {
  uint8_t Track = 0;
  uint16_t Sector = 0;    // within the track, from 1
  uint16_t N = 0;         // absolute sector number, from 1
  uint16_t Total = 0;     // Tracks x SectorsPerTrack
  uint16_t Done = 0;      // sectors finished (read or given up) before this one
  uint16_t Bad = 0;       // sectors given up so far
  bool Finished = false;  // the last sector is done
};

enum class TRescueOutcome {
  cancelled,           // the save dialog was cancelled
  declined,            // No to the overwrite question
  terminated_prompt,   // the application ended at "Press ENTER to START."
  unreadable_format,   // the drive reported a format that cannot be read; no file touched
  terminated_reading,  // the application ended during the reading; the file stays empty
  completed,           // every sector tried and the image written
};

struct TRescueResult {
  TRescueOutcome Outcome = TRescueOutcome::cancelled;
  std::string FileName;      // as the save dialog gave it
  uint16_t Total = 0;        // sectors of the format
  uint16_t SectorsRead = 0;  // read well (ok or empty)
  uint16_t BadSectors = 0;
  bool ImageWritten = false;
};

// What the rescue works with; everything is owned by the caller (the form).
struct TRescueContext {
  platform::TApplication& App;
  platform::TDialogs& Dialogs;
  platform::TSaveDialogOptions& SaveDialog;
  ui::TAtariScreen& Screen;
  sio::TAtari& Atari;
  TAtr*& AtrImage;                     // set while the reading runs
  std::unique_ptr<TDiskMap>& DiskMap;  // the current map; replaced by each run, kept after it
  ui::TConfigRef ConfigRef;
  std::function<uint8_t()> GetKey;  // the form's key wait: 13 for ENTER, 0 when terminating
  std::function<void(const TRescueProgress&)> OnProgress;  // optional, before every attempt
};

// Largest sector the drive's buffer and the overlay's eight rows hold.
inline constexpr uint16_t MaxRescueSectorSize = 256;

// The text of the line that refuses a format, or empty when the format can be read.
std::string UnreadableFormat(uint8_t tracks, uint16_t sectorsPerTrack, uint16_t bytesPerSector);

TRescueResult Rescue(TRescueContext& context, sio::TTenfifty& drive);

}  // namespace archive
