#pragma once
// Rescue: one disk into an image file. The file from the save dialog (and the overwrite
// question), ENTER, the drive's status and format (asked again when they fail, and settled
// before anything is written), every sector in ascending order with one recovery and one more
// try, then the image written whole, through a temporary file renamed over the target.
// What the user sees and answers goes through a TRescueView, which the application implements
// over its screen and dialogs.
// Trap: it processes messages after every read attempt, so handlers run inside it. A reading
// that ends early (the application terminating, the interface or the drive lost) keeps what was
// read in NAME.partial.EXT beside the target; the target itself is never touched then.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive/SectorStates.h"
#include "archive/atr.h"
#include "platform/Application.h"
#include "sio/protocol.h"

namespace sio {
class TAtari;
class TTenfifty;
}  // namespace sio

namespace archive {

// Where one read attempt stands, for a progress display.
struct TRescueProgress {
  uint8_t Track = 0;
  uint16_t Sector = 0;     // within the track, from 1
  uint16_t N = 0;          // absolute sector number, from 1
  uint16_t Total = 0;      // Tracks x SectorsPerTrack
  uint16_t Done = 0;       // sectors finished (read or given up) before this one
  uint16_t Bad = 0;        // sectors given up so far
  bool Finished = false;   // the last sector is done
  bool HighSpeed = false;  // the attempt is made at a high speed
  uint8_t Pass = 1;        // the pass over the disk (more passes read only the bad sectors)
  uint8_t Passes = 1;      // passes there are at most
};

enum class TRescueOutcome {
  cancelled,          // the save dialog was cancelled
  declined,           // No to the overwrite question
  terminated_prompt,  // the application ended at "Press ENTER to START."; nothing read
  no_drive,           // the drive never answered its status request; nothing read
  unreadable_format,  // the drive reported a format that cannot be read; no file touched
  speed_refused,      // the speed asked for cannot be made by the interface; nothing read
  interrupted,        // the application ended during the reading; the partial image is kept
  interface_lost,     // the interface went away during the reading; the partial image is kept
  drive_silent,       // the drive stopped answering during the reading; the partial image is kept
  completed,          // every sector tried and the image written
};

struct TRescueResult {
  TRescueOutcome Outcome = TRescueOutcome::cancelled;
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
  std::string ReportPath;           // the report written beside the image; empty: none
  std::string JsonPath;
  std::string PicturePath;
};

// What an archivist asks of a rescue beyond the single pass.
struct TRescueOptions {
  uint8_t Retries = 0;  // more passes over the sectors still bad
  bool Report = true;   // NAME.txt beside the image
  bool Json = false;    // NAME.json beside the image
  bool Picture = true;  // NAME.png beside the image
  bool Resume = false;  // continue from NAME.partial.EXT and its report
  // What the report says of the program and the interface.
  std::string Program;
  std::string Interface;
  std::string Serial;
};

// What the rescue shows and asks, in the order it does so. The window's implementation writes
// to the text screen and opens the platform's dialogs; the batch command's answers from its
// command line.
class TRescueView {
 public:
  virtual ~TRescueView() = default;

  // The save dialog: true with the chosen file's full path.
  virtual bool ChooseFile(std::string& fileName) = 0;
  // The question about a file that exists: true to overwrite it.
  virtual bool ConfirmOverwrite(const std::string& fileName) = 0;
  // The next key typed (13 for ENTER); 0 at once when the application is terminating.
  virtual uint8_t GetKey() = 0;

  // Text at the cursor of the screen's log, then a line end if newLine.
  virtual void Print(const std::string& text, bool newLine) = 0;
  virtual void NewLine() = 0;
  // From now on the log scrolls above the rows of the progress and status lines.
  virtual void KeepStatusRows() = 0;
  // The sector map of this run shows states (sectors per track and tracks as the drive gave
  // them, 0 when they do not fit a byte); it replaces the previous run's map.
  virtual void ShowMap(TSectorStates& states, uint8_t sectorsPerTrack, uint8_t tracks) = 0;
  // The sector buffer is shown, 32 bytes a row, for sectors of bytesPerSector bytes.
  virtual void ShowSectorBuffer(uint16_t bytesPerSector) = 0;
  // Before each read attempt: the progress line and the drive sound.
  virtual void Attempt(const TRescueProgress& progress) = 0;
  // The screen's image shows the map as it stands now.
  virtual void Refresh() = 0;
  // After each read attempt: what the drive's buffer holds, n bytes.
  virtual void SectorBuffer(const uint8_t* bytes, uint16_t n) = 0;
  // After the last sector (or when the reading stops early): the sector buffer and the map are
  // hidden; the map stays for F3.
  virtual void EndReading(const TRescueProgress& last) = 0;
  // The image could not be written to path (error says why): true with another path to try,
  // false to give the image up.
  virtual bool WriteFailed(const std::string& path, const std::string& error,
                           std::string& next) = 0;
  // A partial image of an earlier reading lies beside the file chosen: true to read only what
  // it lacks.
  virtual bool ConfirmResume(const std::string& partial) = 0;
  // Writes the picture of the finished map to path, with the caption lines under it; false with
  // a reason (or an empty one when there is no map to draw).
  virtual bool WritePicture(const std::string& path, const std::vector<std::string>& caption,
                            std::string& error) = 0;
  // The result stays on the screen, the map with its legend, until a key is pressed.
  virtual void ShowResult() = 0;
};

// What the rescue works with; everything is owned by the caller (the form).
struct TRescueContext {
  platform::TApplication& App;
  TRescueView& View;
  sio::TAtari& Atari;
  TAtr*& AtrImage;                         // set while the reading runs
  std::unique_ptr<TSectorStates>& States;  // the current run's; replaced by each run, kept after
  sio::TSpeedChoice Speed = {};            // the speed asked for
  TRescueOptions Options = {};
};

// "Speed: divisor 8 (59,659 bit/s)": the line that says at what speed a disk is read.
std::string SpeedLine(uint16_t divisor);
// A divisor's bit rate on the interface is within 2 % of POKEY's (NTSC or PAL).
bool CloseToPokey(double interfaceRate, uint16_t divisor);
// The speed a disk is read (or written) at, as asked for: found out (auto), the standard, or a
// divisor the drive is said to take. False when the interface cannot make a divisor asked for
// (said through say); the drive is then at the standard speed.
bool ChooseSpeed(sio::TTenfifty& drive, sio::TAtari& port, const sio::TSpeedChoice& choice,
                 const std::function<void(const std::string&)>& say, bool writing);

// Largest sector the drive's buffer and the overlay's eight rows hold.
inline constexpr uint16_t MaxRescueSectorSize = 256;

// The text of the line that refuses a format, or empty when the format can be read into an
// image of that kind.
std::string UnreadableFormat(uint8_t tracks, uint16_t sectorsPerTrack, uint16_t bytesPerSector,
                             TImageKind kind = image_atr);

// The partial image's name beside a target: "disk.atr" gives "disk.partial.atr".
std::string PartialPath(const std::string& fileName);

TRescueResult Rescue(TRescueContext& context, sio::TTenfifty& drive);

}  // namespace archive
