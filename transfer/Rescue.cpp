// Reading a whole disk into an image, sector by sector, with one recovery and one more try for
// every sector that fails, and more passes over the sectors still bad when asked.
#include "transfer/Rescue.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "archive/Atx.h"
#include "archive/Report.h"
#include "dos/Volume.h"
#include "platform/Files.h"
#include "platform/Hash.h"
#include "platform/System.h"
#include "sio/Atari.h"
#include "sio/Tenfifty.h"
#include "transfer/AtxTrack.h"
#include "transfer/SectorLoop.h"
#include "transfer/Speed.h"

namespace transfer {
namespace {

using archive::sect_bad_status;
using archive::sect_empty_status;
using archive::sect_not_initialized_status;
using archive::sect_ok_status;
using archive::sectStatus;

constexpr int kTries = 2;
// The recovery reads a sector somewhere else on the disk, from these.
constexpr int kRecoverFirst = 4;
constexpr int kRecoverLast = 703;
constexpr uint32_t kMaxSectors = 65535;
// Sectors in a row that failed at high speed: the rest of the disk is read at standard speed.
constexpr int kHighSpeedFailures = 3;

// Empties the form's AtrImage on every way out, so that it never points at a released writer.
class TAtrImageSlot {
 public:
  TAtrImageSlot(archive::TAtr*& slot, archive::TAtr* writer) : Slot(slot) { Slot = writer; }
  ~TAtrImageSlot() { Slot = nullptr; }
  TAtrImageSlot(const TAtrImageSlot&) = delete;
  TAtrImageSlot& operator=(const TAtrImageSlot&) = delete;

 private:
  archive::TAtr*& Slot;
};

std::string Counts(uint16_t read, uint16_t bad) {
  return std::to_string(read) + " read, " + std::to_string(bad) + " bad";
}

std::string UtcNow() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// The drive's answer to a read that failed, as the report names it: an error the drive reported
// is named even when its data frame then failed too.
std::string AnswerText(const sio::TAnswer& answer) {
  std::string text = sio::FailureText(answer.Failure);
  const bool frame =
      answer.Failure == sio::fail_checksum || answer.Failure == sio::fail_short_frame;
  if (frame && answer.Completion == sio::ack_error) return "ERROR (" + text + ")";
  return text;
}

TRescueOutcome OutcomeOf(TStop stop) {
  switch (stop) {
    case stop_interrupted:
      return rescue_interrupted;
    case stop_interface_lost:
      return rescue_interface_lost;
    case stop_drive_silent:
      return rescue_drive_silent;
    case stop_none:
    case stop_given_up:
      break;
  }
  return rescue_completed;
}

// One run of the rescue: the image, the states and the records it fills, and the reading of its
// sectors in passes.
class TRescueRun {
 public:
  TRescueRun(TRescueContext& context, sio::TTenfifty& drive)
      : Context(context),
        Events(context.Events),
        Drive(drive),
        Options(context.Options),
        Loop(context.App, context.Atari, drive, context.Events) {
    Loop.StopAsked = context.StopAsked;
  }

  TRescueResult Run(const TRescueJob& job);

 private:
  // Status, format, speed; then the image, the states and the map. False with the outcome.
  bool Prepare();
  // Every sector not yet good, with two tries each.
  void FirstPass();
  // More passes over the sectors still bad, one read each with its recovery; a good sector is
  // never read again.
  void MorePasses();
  // The totals once the reading is over.
  void Tally();
  // The image written (or the partial one kept), the end lines.
  void Finish();
  void FinishStopped();
  // Reads sector n with up to tries reads, a recovery step after each failed one; records them.
  // The read that brought it is in LastRead.
  bool ReadSector(uint16_t n, int tries, uint8_t pass);
  // Keeps what the last read brought: the image and the sector's state.
  void Keep(uint16_t n);
  // Notes the bytes of a read the drive answered 'E' with a whole frame, and whether the status
  // after it says its controller saw a CRC error and nothing else.
  void NoteErrorBytes(uint16_t n, const sio::TAnswer& read, bool statusRead);
  // A sector given up: bad, holding the drive's bytes when its controller saw only a CRC error.
  void GiveUp(uint16_t n);
  // Some drives report one side of a two-sided disk, some doubler ROMs single density of an
  // enhanced disk: a sector past what they say tells.
  void FindMoreSectors(TFormatSource source);
  // The first sectors of the disk all failed: said once, and the caller asked whether to go on.
  void WarnOfTheFormat(uint16_t n, bool failed);
  void Progress(uint16_t n, uint8_t pass);
  // Takes the good sectors of the partial image beside the target once the disk in the drive is
  // shown to be its own; refused (with its line) when the pair cannot be trusted.
  enum TPartialTaken : uint8_t {
    partial_taken,
    partial_refused,
    partial_other_disk,
    partial_stopped
  };
  TPartialTaken TakePartial(const std::string& partial);
  // The steps of it: the pair read and checked (why not, empty when it holds), the disk in the
  // drive shown to be its own, its good sectors kept.
  std::string LoadPartialPair(const std::string& partial, std::vector<uint8_t>& bytes,
                              archive::TReportBack& back);
  std::string PartialSectorsFault(const std::vector<uint8_t>& bytes,
                                  const archive::TReportBack& back) const;
  TPartialTaken CheckPartialDisk(const std::string& partial, const archive::TReportBack& back);
  void KeepPartialSectors(const std::string& partial, const std::vector<uint8_t>& bytes,
                          const archive::TReportBack& back);
  // The sectors good in a partial image already there, which no image may lose.
  void LookAtPartial(const std::string& partial);
  // How many of them this reading lacks; UINT16_MAX when its report cannot be read.
  uint16_t OldPartialLacked() const;
  std::string OldPartialKeptLine(const std::string& partial) const;
  // Writes the image to path, or wherever the caller says when that fails; where it went.
  std::string Save(std::string path);
  // The image under the first free name beside path ("disk-2.atr"); empty when none takes it.
  std::string SaveBeside(const std::string& path);
  // What the image holds, its bad sectors with or without the drive's bytes.
  archive::TDiskContents Contents() const;
  // Whether a file beside the image may be written at file (replace: the user said a file there
  // may go); its line and false when not.
  bool MayWriteBeside(const std::string& file, bool replace);
  // The report, its JSON and the picture beside an image written to path.
  // A partial image's report is always written: it is what a resume reads.
  void WriteSidecars(const std::string& path, const std::string& ending, bool partial = false);
  void WriteSidecarFiles(const std::string& path, const std::string& ending, bool partial);

  // An ATX image: the disk track by track, every copy of every sector with its place on the
  // track; a track is kept whole or not at all.
  void ReadTracks();
  // One track read and kept; false when the reading stopped in it.
  bool ReadTrack(uint8_t track);
  // What a whole track gave: its record in the ATX image, its sectors' states and bytes.
  void KeepTrack(uint8_t track, const TAtxTrackRead& read);
  // A kept track's lines in the report, its protection counted and shown on the map.
  void KeepSummary(archive::TAtxTrackSummary summary);
  // Where a kept track's sectors are on the map and in the sectors of the image.
  void KeepTrackSectors(const archive::TAtxTrack& track, const TAtxTrackRead& read);
  // The tracks of the partial ATX image a resume takes; its sectors (as an ATR holds them) in
  // bytes, which held the file. Why not, empty when it can be taken.
  std::string LoadPartialTracks(std::vector<uint8_t>& bytes);
  // The bytes of the image file: an ATX file of the tracks read, else the ATR or XFD.
  std::vector<uint8_t> FileBytes() const;
  // An ATR's bad sectors that look made so on purpose, said at the end with what keeps them.
  void SayProtected();
  // The ATX's end lines.
  void SayTracks();

  TRescueContext& Context;
  TTransferEvents& Events;
  sio::TTenfifty& Drive;
  const TRescueOptions& Options;
  TSectorLoop Loop;
  TRescueResult Result;
  std::string FileName;
  bool Replace = false;  // a file at FileName may be replaced
  std::string Target;    // where the image is to go: FileName, or its name for the same disk
  TRescueJob Job;
  archive::TImageKind Kind = archive::image_atr;
  sio::TDiskGeometry Geometry;
  uint16_t Total = 0;
  uint8_t Passes = 1;
  sio::TSpeed Speed;
  bool High = false;
  int HighFailuresInARow = 0;
  uint16_t Bad = 0;
  uint16_t Done = 0;
  uint16_t Kept = 0;      // sectors a partial image gave
  uint16_t KeptDone = 0;  // of them, those the first pass has passed by
  TStop Stop = stop_none;
  uint16_t StoppedAt = 0;
  bool Silent = false;  // the last sector read got no answer at all
  sio::TAnswer LastRead;
  // The contents the drive sent with its errors, sector by sector, and how often each came.
  struct TErrorBytes {
    std::vector<std::vector<uint8_t>> Contents;
    std::vector<uint16_t> Seen;
    bool CrcOnly = false;  // one of them came with a CRC error alone
  };
  std::map<uint16_t, TErrorBytes> ErrorBytes;
  bool FormatWarned = false;
  uint16_t FailedFromTheStart = 0;  // sectors in a row that failed from the first after the boot
  std::unique_ptr<archive::TAtr> Image;
  std::optional<TAtrImageSlot> Slot;
  archive::TSectorStates* States = nullptr;
  std::vector<archive::TSectorRecord> Records;
  archive::TRescueReport Report;
  bool OldPartial = false;  // a partial image is there that must not be lost
  bool OldPartialKnown = false;
  std::vector<uint16_t> OldPartialGood;
  platform::TClockPoint Started{};
  std::mt19937 Random{static_cast<std::mt19937::result_type>(
      std::chrono::system_clock::now().time_since_epoch().count())};
  std::uniform_int_distribution<int> RecoverSector{kRecoverFirst, kRecoverLast};
  bool Atx = false;               // the image is an ATX file
  archive::TAtxImage AtxImage;    // its tracks read whole so far
  archive::TAtxImage PartialAtx;  // the tracks of the partial ATX image resumed
  std::vector<bool> TrackKept;    // by track: read whole, or taken from the partial image
  double MeasuredTurn = 0;        // the disk's turn as the tracks read so far measured it
  double MeasuredSpan = 0;
};

void TRescueRun::Progress(uint16_t n, uint8_t pass) {
  TProgress progress = TSectorLoop::At(phase_read, n, Geometry);
  progress.Total = Total;
  progress.Done = Done;
  progress.Kept = Kept;
  progress.KeptDone = KeptDone;
  progress.Bad = Bad;
  progress.HighSpeed = Drive.Speed().High();
  progress.Pass = pass;
  progress.Passes = Passes;
  Events.Attempt(progress);
}

bool TRescueRun::ReadSector(uint16_t n, int tries, uint8_t pass) {
  archive::TSectorRecord& record = Records[n - 1];
  bool read = false;
  bool silent = true;  // neither the reads nor the statuses after them got an answer
  bool fellBack = false;
  // After a sector that fell back, the next one starts at high speed again.
  if (High && !Drive.Speed().High()) Drive.SetSpeed(Speed);
  ++record.Attempts;
  for (; tries > 0; --tries) {
    Progress(n, pass);
    States->Set(n, archive::sect_inuse_status);
    Events.MapChanged();
    const bool high = Drive.Speed().High();
    LastRead = Drive.ReadSector(n);
    ++record.Reads;
    archive::TFailedRead failed;
    failed.Pass = pass;
    failed.HighSpeed = high;
    failed.Answer = AnswerText(LastRead);
    if (!LastRead && high && LastRead.Failure != sio::fail_lost) {
      // A drive that loses step at high speed goes back to the standard speed by itself; the
      // sector is asked for again there before any recovery.
      record.Failed.push_back(failed);
      fellBack = true;
      Drive.SetSpeed({});
      LastRead = Drive.ReadSector(n);
      ++record.Reads;
      failed.HighSpeed = false;
      failed.Answer = AnswerText(LastRead);
    }
    read = static_cast<bool>(LastRead);
    silent = silent && LastRead.Failure == sio::fail_no_answer;
    Events.SectorBytes(
        Drive.BusBytes().first(std::min<size_t>(Geometry.SectorSize, kMaxSectorSize)));
    if (const TStop stop = Loop.Check(LastRead); stop != stop_none) Stop = stop;
    if (read) break;
    if (Stop != stop_none) {
      record.Failed.push_back(failed);
      break;
    }
    const sio::TAnswer read = LastRead;
    const sio::TAnswer status = Loop.Recover(n, static_cast<uint16_t>(RecoverSector(Random)), true);
    failed.StatusRead = static_cast<bool>(status);
    std::copy(std::begin(Drive.Status), std::end(Drive.Status), failed.Status.begin());
    record.Failed.push_back(failed);
    NoteErrorBytes(n, read, failed.StatusRead);
    silent = silent && status.Failure == sio::fail_no_answer;
    if (Loop.Lost()) {
      Stop = stop_interface_lost;
      break;
    }
  }
  if (High && Stop == stop_none) {
    Result.AtStandard += fellBack ? 1 : 0;
    HighFailuresInARow = fellBack ? HighFailuresInARow + 1 : 0;
    if (HighFailuresInARow >= kHighSpeedFailures) {
      High = false;
      Drive.SetSpeed({});
      Result.SwitchedToStandard = true;
      Events.Print("High speed failed on " + std::to_string(kHighSpeedFailures) +
                       " sectors in a row: the rest at standard speed.",
                   true);
    }
  }
  Silent = silent;
  return read;
}

void TRescueRun::Keep(uint16_t n) {
  const sectStatus state =
      sio::TTenfifty::IsSectorEmpty(LastRead) ? sect_empty_status : sect_ok_status;
  Events.MapChanged();
  // Only the bytes the drive sent: the writer's sector is never longer than the drive's frame,
  // and the rest of a buffer of the largest sector stays zero.
  uint8_t sector[kMaxSectorSize] = {};
  std::memcpy(sector, LastRead.Data.data(),
              std::min<size_t>({LastRead.Data.size(), sizeof sector, Image->SectorLength(n)}));
  Image->WriteSector(sector, n);
  Records[n - 1].BytesKept = false;
  States->Set(n, state);
}

void TRescueRun::NoteErrorBytes(uint16_t n, const sio::TAnswer& read, bool statusRead) {
  if (read.Failure != sio::fail_error || read.Data.size() != Image->SectorLength(n)) return;
  TErrorBytes& bytes = ErrorBytes[n];
  const auto known = std::find(bytes.Contents.begin(), bytes.Contents.end(), read.Data);
  if (known == bytes.Contents.end()) {
    bytes.Contents.push_back(read.Data);
    bytes.Seen.push_back(1);
  } else {
    ++bytes.Seen[static_cast<size_t>(known - bytes.Contents.begin())];
  }
  std::array<uint8_t, 4> status{};
  std::copy(std::begin(Drive.Status), std::end(Drive.Status), status.begin());
  bytes.CrcOnly =
      bytes.CrcOnly || (statusRead && archive::ControllerErrors(status) == archive::kFdcCrcError);
  Records[n - 1].Contents = static_cast<uint16_t>(bytes.Contents.size());
}

void TRescueRun::GiveUp(uint16_t n) {
  States->Set(n, sect_bad_status);
  const auto it = ErrorBytes.find(n);
  if (it == ErrorBytes.end() || !it->second.CrcOnly) return;
  // The data were read, only their CRC failed: the content the drive sent most often is kept.
  const TErrorBytes& bytes = it->second;
  const auto most = static_cast<size_t>(std::max_element(bytes.Seen.begin(), bytes.Seen.end()) -
                                        bytes.Seen.begin());
  Image->WriteSector(bytes.Contents[most].data(), n);
  Records[n - 1].BytesKept = true;
}

void TRescueRun::FindMoreSectors(TFormatSource source) {
  const bool oneSide = source == format_percom && Geometry.SameFormat(sio::kDoubleDensity);
  if (!oneSide && !Geometry.SameFormat(sio::kSingleDensity)) return;
  const auto past = static_cast<uint16_t>(Geometry.Total() + 1);
  if (!Drive.HasSector(past)) return;
  Drive.UseGeometry(oneSide ? sio::kQuadDensity : sio::kEnhancedDensity);
  Geometry = Drive.Geometry();
  Events.Print("Sector " + std::to_string(past) +
                   " answers: " + (oneSide ? "two sides" : "enhanced density") + ", " +
                   std::to_string(Geometry.Total()) + " sectors.",
               true);
}

void TRescueRun::WarnOfTheFormat(uint16_t n, bool failed) {
  // Counted from the first sector after the boot sectors, which may read in a wrong format.
  if (n <= sio::kBootSectors) return;
  FailedFromTheStart = failed && FailedFromTheStart == n - sio::kBootSectors - 1
                           ? FailedFromTheStart + 1
                           : FailedFromTheStart;
  if (FormatWarned || FailedFromTheStart != kFailuresFromTheStart) return;
  FormatWarned = true;
  Events.Print("The first " + std::to_string(kFailuresFromTheStart) +
                   " sectors after the boot sectors all failed: the disk may be of another "
                   "format than the drive says (--geometry reads it in the one you give).",
               true);
  if (Context.GoOnAfterFailures && !Context.GoOnAfterFailures()) Stop = stop_interrupted;
}

// The same sector as a buffer of the largest one: the bytes the drive sent, zeros after them.
std::string HashOfRead(const sio::TAnswer& read, uint16_t length) {
  uint8_t sector[kMaxSectorSize] = {};
  std::memcpy(sector, read.Data.data(),
              std::min<size_t>({read.Data.size(), sizeof sector, length}));
  return archive::IdentityHash(sector, length);
}

// A partial image and its report read, parsed and shown to be one pair of the disk's format;
// why not when they are not.
std::string TRescueRun::LoadPartialPair(const std::string& partial, std::vector<uint8_t>& bytes,
                                        archive::TReportBack& back) {
  std::string error;
  std::vector<uint8_t> text;
  const std::string report = archive::BesideImage(partial, ".txt");
  size_t line = 0;
  constexpr size_t kMaxImage = 16 + 65535u * 256;
  if (platform::ReadRegularFile(partial, kMaxImage, bytes, error) != platform::read_ok ||
      platform::ReadRegularFile(report, 1 << 22, text, error) != platform::read_ok) {
    return error.empty() ? "no report" : error;
  }
  if (!archive::ReadReport(std::string(text.begin(), text.end()), back, error, line)) {
    return line == 0 ? error : "line " + std::to_string(line) + " (" + error + ")";
  }
  if (back.Tracks != Geometry.Tracks || back.SectorsPerTrack != Geometry.SectorsPerTrack ||
      back.BytesPerSector != Geometry.SectorSize || back.Sides != Geometry.Sides ||
      (!Atx && bytes.size() != Image->Image.size())) {
    return "it holds another format than the disk's";
  }
  // The pair must agree: a kill between the two renames, or an edit, leaves them apart.
  if (back.Sha256.empty()) return "its report names no SHA-256 of the image";
  if (back.Sha256 != platform::Sha256Hex(bytes)) {
    return "the image is not the one its report describes (its SHA-256 differs)";
  }
  return Atx ? LoadPartialTracks(bytes) : std::string();
}

// Whether the states of the report say what the image holds, and its sectors that tell the disk
// are the ones it names; why not when they are not.
std::string TRescueRun::PartialSectorsFault(const std::vector<uint8_t>& bytes,
                                            const archive::TReportBack& back) const {
  const auto place = [&](uint16_t n) { return bytes.data() + Image->SectorPlace(n); };
  // A sector read whole with only zeros is empty, never good: the states must say what the
  // image holds.
  for (uint16_t n = 1; n <= Total; ++n) {
    const sectStatus state = back.States[n - 1];
    if (state != sect_empty_status && state != sect_ok_status) continue;
    const uint8_t* sector = place(n);
    const bool zero =
        std::all_of(sector, sector + Image->SectorLength(n), [](uint8_t b) { return b == 0; });
    if (zero != (state == sect_empty_status)) {
      return "sector " + std::to_string(n) + " is " + (zero ? "good" : "empty") +
             " in its report but " + (zero ? "only zeros" : "not zeros") + " in the image";
    }
  }
  const bool anyGood = std::any_of(back.States.begin(), back.States.end(), [](sectStatus state) {
    return state == sect_ok_status || state == sect_empty_status;
  });
  if (anyGood && back.Identity.empty())
    return "its report does not say which disk it was read from";
  for (const archive::TIdentitySector& sector : back.Identity) {
    const uint16_t n = sector.Sector;
    const bool good = n <= Total && (back.States[n - 1] == sect_ok_status ||
                                     back.States[n - 1] == sect_empty_status);
    if (!good || archive::IdentityHash(place(n), Image->SectorLength(n)) != sector.Hash) {
      return "sector " + std::to_string(n) + " of the image is not the one its report names";
    }
  }
  return {};
}

// The disk in the drive must be the partial image's: its format block, then the sectors that
// tell it, read again. One that cannot be read now tells nothing and is taken from the image.
TRescueRun::TPartialTaken TRescueRun::CheckPartialDisk(const std::string& partial,
                                                       const archive::TReportBack& back) {
  const std::string other = "the disk in " + Report.Drive + " is not the one of " + partial;
  if (back.PercomAnswered && Report.PercomAnswered && back.Percom != Report.Percom) {
    Events.Print(other + " (another PERCOM block)", true);
    return partial_other_disk;
  }
  for (const archive::TIdentitySector& sector : back.Identity) {
    const uint16_t n = sector.Sector;
    const bool read = ReadSector(n, kTries, 1);
    States->Set(n, sect_not_initialized_status);
    Events.MapChanged();
    if (Stop != stop_none) return partial_stopped;
    if (read && HashOfRead(LastRead, Image->SectorLength(n)) != sector.Hash) {
      Events.Print(other + " (sector " + std::to_string(n) + " differs)", true);
      return partial_other_disk;
    }
  }
  return partial_taken;
}

namespace {

// What a track holds that an ATR loses, and what reading it took.
archive::TAtxTrackSummary SummaryOf(const archive::TAtxTrack& track, uint16_t perTrack) {
  archive::TAtxTrackSummary summary;
  summary.Track = track.Number;
  summary.Headers = static_cast<uint16_t>(track.Sectors.size());
  for (uint16_t s = 1; s <= perTrack; ++s) {
    uint8_t copies = 0;
    bool crc = false;
    bool missing = false;
    std::optional<uint16_t> weak;
    for (const archive::TAtxSector& copy : track.Sectors) {
      if (copy.Number != s) continue;
      ++copies;
      if (copy.WeakOffset && !weak) weak = copy.WeakOffset;
      crc = crc || (!copy.WeakOffset && (copy.Status & archive::kAtxCrcError) != 0);
      missing = missing || (copy.Status & archive::kAtxMissing) != 0;
    }
    const auto n = static_cast<uint8_t>(s);
    if (copies > 1) summary.Duplicated.emplace_back(n, copies);
    if (weak) summary.Weak.emplace_back(n, *weak);
    if (crc) summary.CrcErrors.push_back(n);
    if (copies == 0 || missing) summary.Missing.push_back(n);
  }
  return summary;
}

}  // namespace

// The good sectors stay as they were read; everything else is read again.
void TRescueRun::KeepPartialSectors(const std::string& partial, const std::vector<uint8_t>& bytes,
                                    const archive::TReportBack& back) {
  // A partial ATX image holds whole tracks: each is kept as it was read, its bad sectors too.
  for (const archive::TAtxTrack& track : PartialAtx.Tracks) {
    const uint16_t first = static_cast<uint16_t>(track.Number * Geometry.SectorsPerTrack + 1);
    for (uint16_t n = first; n < first + Geometry.SectorsPerTrack; ++n) {
      if (back.States[n - 1] != sect_bad_status) continue;
      Image->WriteSector(bytes.data() + Image->SectorPlace(n), n);
      States->Set(n, sect_bad_status);
      ++Bad;
    }
    TrackKept[track.Number] = true;
    AtxImage.Tracks.push_back(track);
    archive::TAtxTrackSummary summary = SummaryOf(track, Geometry.SectorsPerTrack);
    summary.FromPartial = true;
    KeepSummary(std::move(summary));
  }
  for (uint16_t n = 1; n <= Total; ++n) {
    const sectStatus state = back.States[n - 1];
    if (state != sect_ok_status && state != sect_empty_status) continue;
    Image->WriteSector(bytes.data() + Image->SectorPlace(n), n);
    States->Set(n, state);
    ++Result.SectorsRead;
  }
  Events.MapChanged();
  Events.Print(
      "Resuming: " + std::to_string(Result.SectorsRead) + " sectors of " + partial + " kept.",
      true);
  Result.Resumed = true;
  Report.ResumedFrom = platform::TextOf(platform::PathOf(partial).filename());
  Report.Earlier = back.Sittings;
}

TRescueRun::TPartialTaken TRescueRun::TakePartial(const std::string& partial) {
  std::vector<uint8_t> bytes;
  archive::TReportBack back;
  std::string why = LoadPartialPair(partial, bytes, back);
  if (why.empty()) why = PartialSectorsFault(bytes, back);
  if (!why.empty()) {
    Events.Print("Can't resume from " + partial + ": " + why, true);
    return partial_refused;
  }
  const TPartialTaken disk = CheckPartialDisk(partial, back);
  if (disk != partial_taken) return disk;
  KeepPartialSectors(partial, bytes, back);
  return partial_taken;
}

void TRescueRun::LookAtPartial(const std::string& partial) {
  OldPartial = platform::FileExists(partial);
  OldPartialGood.clear();
  OldPartialKnown = false;
  if (!OldPartial) return;
  std::vector<uint8_t> text;
  std::string error;
  archive::TReportBack back;
  size_t line = 0;
  if (platform::ReadRegularFile(archive::BesideImage(partial, ".txt"), 1 << 22, text, error) !=
          platform::read_ok ||
      !archive::ReadReport(std::string(text.begin(), text.end()), back, error, line)) {
    return;
  }
  OldPartialKnown = true;
  for (size_t i = 0; i < back.States.size(); ++i) {
    if (back.States[i] == sect_ok_status || back.States[i] == sect_empty_status) {
      OldPartialGood.push_back(static_cast<uint16_t>(i + 1));
    }
  }
}

uint16_t TRescueRun::OldPartialLacked() const {
  if (!OldPartial) return 0;
  if (!OldPartialKnown) return UINT16_MAX;
  uint16_t lacked = 0;
  for (const uint16_t n : OldPartialGood) {
    const sectStatus state = n <= Total ? States->Get(n) : sect_not_initialized_status;
    lacked += state == sect_ok_status || state == sect_empty_status ? 0 : 1;
  }
  return lacked;
}

std::string TRescueRun::OldPartialKeptLine(const std::string& partial) const {
  const uint16_t lacked = OldPartialLacked();
  return partial + " was left as it is: " +
         (lacked == UINT16_MAX
              ? std::string("its report cannot be read")
              : "it holds " + std::to_string(lacked) + (lacked == 1 ? " sector" : " sectors") +
                    " good that this reading lacks (--resume takes them)");
}

std::string TRescueRun::Save(std::string path) {
  for (;;) {
    // What a killed run of ours left beside the name goes before this one's is written.
    for (const std::string& stale : platform::RemoveStaleTemporaries(path)) {
      Events.Print("Removed " + stale + ", left by a reading that was killed.", true);
    }
    std::string error;
    if (path == PartialPath(FileName) && OldPartialLacked() != 0) {
      // The earlier partial image holds what this image lacks: never written over.
      error = "an earlier partial image is there";
    } else if (path == Target && !Replace) {
      bool taken = false;
      if (platform::PlaceNewFile(path, FileBytes(), error, taken)) return path;
      if (taken) {
        // Another program wrote that name while the disk was read: its file stays.
        std::string beside = SaveBeside(path);
        if (!beside.empty()) return beside;
      }
    } else if (platform::ReplaceFile(path, FileBytes(), error)) {
      return path;
    }
    std::string next;
    if (!Context.OnWriteFailure || !Context.OnWriteFailure(path, error, next)) return {};
    path = next;
  }
}

std::string TRescueRun::SaveBeside(const std::string& path) {
  const std::filesystem::path name = platform::PathOf(path);
  const std::string stem = platform::TextOf(name.parent_path() / name.stem());
  const std::string ext = platform::TextOf(name.extension());
  for (int n = 2; n < 1000; ++n) {
    std::string beside = stem;
    beside += "-" + std::to_string(n);
    beside += ext;
    std::string error;
    bool taken = false;
    if (platform::PlaceNewFile(beside, FileBytes(), error, taken)) {
      std::string line = path;
      line += " appeared while the disk was read and is left as it is; the image is ";
      line += beside;
      Events.Print(line, true);
      return beside;
    }
    if (!taken) break;
  }
  return {};
}

bool TRescueRun::MayWriteBeside(const std::string& file, bool replace) {
  namespace fs = std::filesystem;
  std::error_code code;
  const fs::file_status status = fs::symlink_status(platform::PathOf(file), code);
  if (status.type() == fs::file_type::not_found) return true;
  std::string why;
  if (!replace) {
    why = "exists; left as it is (add --overwrite to replace it)";
  } else if (fs::is_symlink(status)) {
    // The link itself is replaced, never the file it leads to.
    if (fs::remove(platform::PathOf(file), code)) return true;
    why = "is a link that cannot be removed: " + code.message();
  } else if (std::string error; !platform::MayReplace(file, error)) {
    why = "is read-only; left as it is";
  } else {
    return true;
  }
  Events.Print(file + " " + why, true);
  Result.NotWritten.push_back(file);
  return false;
}

archive::TDiskContents TRescueRun::Contents() const {
  std::vector<sectStatus> states(Total);
  std::vector<bool> kept(Total);
  for (uint16_t n = 1; n <= Total; ++n) {
    states[n - 1] = States->Get(n);
    kept[n - 1] = Records[n - 1].BytesKept;
  }
  return dos::ContentsOfImage(Image->Image, Kind, dos::HealthOf(states, kept));
}

void TRescueRun::WriteSidecars(const std::string& path, const std::string& ending, bool partial) {
  // The image is saved: nothing about the files beside it may change what it earned.
  try {
    WriteSidecarFiles(path, ending, partial);
  } catch (const std::exception& error) {
    Events.Print("The files beside " + path + " cannot be written: " + error.what(), true);
  }
}

void TRescueRun::WriteSidecarFiles(const std::string& path, const std::string& ending,
                                   bool partial) {
  Report.Tracks = Geometry.Tracks;
  Report.SectorsPerTrack = Geometry.SectorsPerTrack;
  Report.BytesPerSector = Geometry.SectorSize;
  Report.Sides = Geometry.Sides;
  Report.GeometryForced = Result.GeometryForced;
  Report.Speed = SpeedName(Speed);
  Report.AtStandard = Result.AtStandard;
  Report.Passes = Result.Passes;
  Report.DurationSeconds = std::chrono::duration<double>(platform::Now() - Started).count();
  // The report lies beside the image: its name is enough, and stays true when both are moved.
  Report.Image = platform::TextOf(platform::PathOf(path).filename());
  Report.Hashes = platform::HashesOf(FileBytes());
  // The sectors begin after the header (an ATR's 16 bytes, an XFD's none).
  const size_t header = std::min(Image->SectorPlace(1), Image->Image.size());
  const std::span<const uint8_t> data = std::span(Image->Image).subspan(header);
  Report.DataHashes = platform::HashesOf(data);
  Report.DataBytes = static_cast<uint32_t>(data.size());
  Result.Hashes = Report.Hashes;
  Result.DataHashes = Report.DataHashes;
  Report.Ending = ending;
  Report.States.assign(Total, sect_not_initialized_status);
  for (uint16_t n = 1; n <= Total; ++n) Report.States[n - 1] = States->Get(n);
  Report.Records = Records;
  Report.Identity.clear();
  for (const uint16_t n : archive::kIdentitySectors) {
    const sectStatus state = n <= Total ? States->Get(n) : sect_not_initialized_status;
    if (state != sect_ok_status && state != sect_empty_status) continue;
    Report.Identity.push_back({n, archive::IdentityHash(Image->Image.data() + Image->SectorPlace(n),
                                                        Image->SectorLength(n))});
  }
  partial = partial || path == PartialPath(FileName);
  // A partial image's own files are its pair's; the image's replace files only as it did.
  const bool replace = partial || (path == Target && Replace);
  const auto write = [this, replace](const std::string& file, const std::string& text) {
    if (!MayWriteBeside(file, replace)) return false;
    std::string error;
    bool taken = false;
    const std::span data(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (replace ? platform::ReplaceFile(file, data, error)
                : platform::PlaceNewFile(file, data, error, taken)) {
      return true;
    }
    Events.Print(file + " cannot be written: " + error, true);
    Result.NotWritten.push_back(file);
    return false;
  };
  // A partial image's report is what a resume reads: it is always written.
  const std::string text = archive::BesideImage(path, ".txt");
  if ((Options.Report || partial) && write(text, archive::ReportText(Report))) {
    Result.ReportPath = text;
  }
  const std::string json = archive::BesideImage(path, ".json");
  if (Options.Json && write(json, archive::ReportJson(Report))) Result.JsonPath = json;
  if (Options.Picture) {
    const std::string picture = archive::BesideImage(path, ".png");
    // The title (the file, its format, the day it was read), then the counts; a partial
    // image's count the sectors not read too.
    const std::string density(sio::DensityName(Geometry));
    const std::string title =
        platform::TextOf(platform::PathOf(path).filename()) + ": " +
        (density.empty() ? "" : density + ", ") + std::to_string(Geometry.Tracks) + " tracks x " +
        std::to_string(Geometry.SectorsPerTrack) + " sectors, " + std::to_string(Geometry.Sides) +
        (Geometry.Sides == 1 ? " side, " : " sides, ") + Report.StartedUtc.substr(0, 10);
    const uint16_t notRead = Report.Count(sect_not_initialized_status);
    const std::vector<std::string> caption = {
        title, std::to_string(Total) + " sectors: " + std::to_string(Report.Count(sect_ok_status)) +
                   " good, " + std::to_string(Report.Count(sect_empty_status)) + " empty, " +
                   std::to_string(Report.Count(sect_bad_status)) + " bad" +
                   (notRead == 0 ? "" : ", " + std::to_string(notRead) + " not read")};
    std::string error;
    if (!MayWriteBeside(picture, replace)) {
    } else if (Events.WritePicture(picture, caption, error)) {
      Result.PicturePath = picture;
    } else if (!error.empty()) {
      Events.Print(picture + " cannot be written: " + error, true);
      Result.NotWritten.push_back(picture);
    }
  }
}

bool TRescueRun::Prepare() {
  if (!Loop.AskStatus()) {
    Events.Print("The drive does not answer its status request: nothing was read.", true);
    Result.Outcome = Loop.Lost() ? rescue_interface_lost : rescue_no_drive;
    return false;
  }
  const TFormatSource source = Loop.AskFormat();
  if (source == format_failed) {
    Events.Print("No format from the drive (PERCOM): reading it as its status says.", true);
  }
  std::copy(std::begin(Drive.Status), std::end(Drive.Status), Report.Status.begin());
  Report.PercomAnswered = source == format_percom;
  Report.Percom = sio::PackPercom(Drive.Percom);
  Geometry = Drive.Geometry();
  if (Options.Geometry.Tracks != 0) {
    // The user knows better than a drive that misreports its disk.
    Drive.UseGeometry(Options.Geometry);
    Geometry = Drive.Geometry();
    Result.GeometryForced = true;
  } else {
    FindMoreSectors(source);
  }
  // Refused before any file is touched, so that an existing file stays as it was.
  const std::string refusal =
      UnreadableFormat(Geometry.Tracks, Geometry.SectorsPerTrack, Geometry.SectorSize, Kind);
  // An ATX image holds the tracks of one side in SD, ED or DD (a forced geometry may have fewer).
  const auto spt = Geometry.SectorsPerTrack;
  const bool atxFormat = Geometry.Sides == 1 && Geometry.Tracks <= archive::kAtxMaxTracks &&
                         (Geometry.SectorSize == 128 ? spt == 18 || spt == 26 : spt == 18);
  if (!refusal.empty() || (Atx && !atxFormat)) {
    Events.Print(!refusal.empty() ? refusal
                                  : "Can't keep tracks:" + std::to_string(Geometry.Tracks) +
                                        " sides:" + std::to_string(Geometry.Sides) +
                                        " as ATX (SD, ED or DD, one side; use .atr)",
                 true);
    Result.Outcome = rescue_unreadable_format;
    return false;
  }
  if (Atx) {
    // The places of the sectors come from the answers' times, which the standard speed's
    // exchange gives alike on every drive; the track reader asks each number as often as its
    // copies need, so passes add nothing.
    if (Context.Speed.Mode != sio::TSpeedChoice::choose_standard) {
      Events.Print("An ATX image is read at the standard speed.", true);
    }
    if (Options.Retries > 0) {
      Events.Print("An ATX image's tracks are read once each: --retries does not apply.", true);
    }
  } else if (!ChooseSpeed(
                 Drive, Context.Atari, Context.Speed,
                 [this](const std::string& line) { Events.Print(line, true); }, false)) {
    Result.Outcome = rescue_speed_refused;
    return false;
  }
  Speed = Drive.Speed();
  High = Speed.High();
  Result.Speed = Speed;

  Total = static_cast<uint16_t>(Geometry.Total());
  Passes = static_cast<uint8_t>(Atx ? 1 : 1 + Options.Retries);
  Records.assign(Total, archive::TSectorRecord{});
  TrackKept.assign(Geometry.Tracks, false);
  // The image has the geometry the drive reported: its sectors and the counts always agree.
  Image = std::make_unique<archive::TAtr>(Geometry, Kind);
  Slot.emplace(Context.AtrImage, Image.get());
  auto states = std::make_unique<archive::TSectorStates>(Total);
  States = states.get();
  Events.ShowMap(*States, Geometry);
  Context.States = std::move(states);  // the previous run's, once its map is gone
  Events.Print("tracks:" + std::to_string(Geometry.Tracks) +
                   " sec/tr:" + std::to_string(Geometry.SectorsPerTrack) +
                   " sec.size:" + std::to_string(Geometry.SectorSize) +
                   (Geometry.Sides > 1 ? " sides:" + std::to_string(Geometry.Sides) : "") +
                   (Result.GeometryForced ? " (forced)" : ""),
               true);
  if (Context.Speed.Mode != sio::TSpeedChoice::choose_standard) {
    Events.Print(SpeedLine(Speed.Divisor), true);
  }
  Result.Total = Total;
  return true;
}

void TRescueRun::FirstPass() {
  Result.Passes = 1;
  for (uint16_t n = 1; n <= Total; ++n) {
    const sectStatus kept = States->Get(n);
    if (kept == sect_ok_status || kept == sect_empty_status) ++Kept;
  }
  for (uint16_t n = 1; n <= Total && Stop == stop_none; ++n) {
    const sectStatus kept = States->Get(n);
    if (kept == sect_ok_status || kept == sect_empty_status) {
      ++Done;
      ++KeptDone;
      continue;
    }
    if (ReadSector(n, kTries, 1)) {
      Keep(n);
      ++Result.SectorsRead;
      ++Done;
      Loop.CountSilent(false);
    } else if (Stop != stop_none) {
      // Stopped in the middle of the sector: it is not read, and not known to be bad.
      States->Set(n, sect_not_initialized_status);
    } else {
      Events.Print("BadSector:" + std::to_string(n), true);
      GiveUp(n);
      Events.MapChanged();
      ++Bad;
      ++Done;
      if (Loop.CountSilent(Silent)) Stop = stop_drive_silent;
    }
    WarnOfTheFormat(n, States->Get(n) == sect_bad_status);
    if (Stop != stop_none) StoppedAt = n;
  }
}

void TRescueRun::MorePasses() {
  for (uint8_t pass = 2; pass <= Passes && Stop == stop_none && Bad > 0; ++pass) {
    Result.Passes = pass;
    Events.Print("Pass " + std::to_string(pass) + " of " + std::to_string(Passes) + ": " +
                     std::to_string(Bad) + " bad sectors",
                 true);
    for (uint16_t n = 1; n <= Total && Stop == stop_none; ++n) {
      if (States->Get(n) != sect_bad_status) continue;
      if (ReadSector(n, 1, pass)) {
        Keep(n);
        Events.RecoveredLater(n);
        ++Result.SectorsRead;
        --Bad;
        Events.Print("Recovered:" + std::to_string(n), true);
      } else {
        GiveUp(n);
        Events.MapChanged();
      }
      if (Stop != stop_none) StoppedAt = n;
    }
  }
}

void TRescueRun::Tally() {
  Result.BadSectors = Bad;
  Result.Done = Done;
  for (uint16_t n = 1; n <= Total; ++n) {
    Result.BytesKept += Records[n - 1].BytesKept && States->Get(n) == sect_bad_status ? 1 : 0;
  }
}

void TRescueRun::FinishStopped() {
  Result.Outcome = OutcomeOf(Stop);
  const auto sector = [](unsigned n) { return " sector " + std::to_string(n); };
  const std::string what =
      Stop == stop_interrupted ? "Interrupted at" + sector(StoppedAt)
      : Stop == stop_interface_lost
          ? "Interface lost at" + sector(StoppedAt)
          : "No answer from the drive since" + sector(StoppedAt + 1 - TSectorLoop::kSilentSectors);
  Events.NewLine();
  if (Result.SectorsRead == 0 && Bad == 0) {
    Events.Print(what + ": nothing was read, nothing written.", true);
  } else {
    // What was read is kept beside the target, which stays as it was; an earlier partial image
    // that holds what this one lacks stays too, and this one goes where the caller says.
    std::string path = PartialPath(FileName);
    if (OldPartialLacked() != 0) {
      Events.Print(OldPartialKeptLine(path), true);
      std::string next;
      path = Context.OnWriteFailure &&
                     Context.OnWriteFailure(path, "an earlier partial image is there", next)
                 ? next
                 : std::string();
    }
    if (!path.empty()) Result.WrittenTo = Save(path);
    if (!Result.WrittenTo.empty()) WriteSidecars(Result.WrittenTo, what, true);
    const std::string range =
        "sectors 1 to " + std::to_string(Done) + " (" + Counts(Result.SectorsRead, Bad) + ")";
    Events.Print(
        what + ": " + range +
            (Result.WrittenTo.empty() ? " could not be written." : " are in " + Result.WrittenTo),
        true);
  }
  Events.NewLine();
  if (Stop != stop_interface_lost) Drive.SetSpeed({});
}

void TRescueRun::Finish() {
  TProgress last = TSectorLoop::At(phase_read, std::max<uint16_t>(Total, 1), Geometry);
  last.Total = Total;
  last.Done = Done;
  last.Bad = Bad;
  last.Finished = true;
  last.Pass = Result.Passes;
  last.Passes = Passes;
  Events.End(last);
  if (Stop != stop_none) {
    FinishStopped();
    return;
  }
  Result.Sha256 = platform::Sha256Hex(FileBytes());
  std::string target = FileName;
  if (!Job.SameAsSha256.empty() && Result.Sha256 == Job.SameAsSha256) {
    // The previous disk's data again: most likely the same disk left in. Kept, but under a name
    // that says so, never mixed with the next disk's.
    const std::filesystem::path name = platform::PathOf(FileName);
    target = platform::TextOf(name.parent_path() / name.stem()) + ".same" +
             platform::TextOf(name.extension());
    Events.Print("Same disk as " + Job.SameAsName + "? Its data are the same: the image goes to " +
                     target + ".",
                 true);
    Result.SameAsPrevious = true;
  }
  Target = target;
  Result.WrittenTo = Save(target);
  Result.ImageWritten = Result.WrittenTo == target;
  if (!Result.WrittenTo.empty()) {
    try {
      Result.Contents = Contents();
    } catch (const std::exception& error) {
      Events.Print("What the image holds cannot be told: " + std::string(error.what()), true);
    }
    Report.Contents = Result.Contents;
    WriteSidecars(Result.WrittenTo, "complete");
    // A partial image of an earlier reading goes only when it has nothing this one lacks.
    const std::string partial = PartialPath(FileName);
    if (Result.ImageWritten && platform::FileExists(partial) && OldPartialLacked() != 0) {
      Events.Print(OldPartialKeptLine(partial), true);
    } else if (Result.ImageWritten && platform::FileExists(partial)) {
      std::error_code ignored;
      for (const char* beside : {"", ".txt", ".json", ".png"}) {
        const std::string file = *beside == 0 ? partial : archive::BesideImage(partial, beside);
        std::filesystem::remove(platform::PathOf(file), ignored);
      }
    }
  }
  Events.NewLine();
  if (Result.WrittenTo.empty()) {
    Events.Print("The image read from the disk was not written.", true);
  } else if (Atx) {
    Events.Print("ATX image " + Result.WrittenTo + " written.", true);
  } else if (Kind == archive::image_xfd) {
    Events.Print("XFD image " + Result.WrittenTo + " written.", true);
  } else {
    Events.Print("ATR " + Result.WrittenTo + " created sucesfully.", true);
  }
  Events.Print(std::to_string(Bad) + " bad sectors detected.", true);
  if (Result.BytesKept > 0) {
    Events.Print(std::to_string(Result.BytesKept) + " of them with the drive's bytes kept.", true);
  }
  SayTracks();
  SayProtected();
  for (const std::string& line : archive::ContentsLines(Result.Contents)) Events.Print(line, true);
  if (Speed.High()) {
    Events.Print("Speed: divisor " + std::to_string(Speed.Divisor) + ", " +
                     std::to_string(Result.AtStandard) + " sectors at standard speed.",
                 true);
  }
  if (!Result.ReportPath.empty()) Events.Print("Report: " + Result.ReportPath, true);
  if (!Result.PicturePath.empty()) Events.Print("Picture: " + Result.PicturePath, true);
  Events.NewLine();
  Result.Outcome = rescue_completed;
  Drive.SetSpeed({});  // the bus back at its standard speed
}

// ---- ATX ----

std::vector<uint8_t> TRescueRun::FileBytes() const {
  if (!Atx) return Image->Image;
  archive::TAtxImage image = AtxImage;
  image.Density = archive::AtxDensityOf(Geometry);
  image.Creator = archive::kAtxCreatorPelmo;
  std::sort(
      image.Tracks.begin(), image.Tracks.end(),
      [](const archive::TAtxTrack& a, const archive::TAtxTrack& b) { return a.Number < b.Number; });
  return archive::WriteAtx(image);
}

std::string TRescueRun::LoadPartialTracks(std::vector<uint8_t>& bytes) {
  std::string error;
  if (!archive::ReadAtx(bytes, PartialAtx, error)) return "it is no usable ATX image: " + error;
  if (archive::AtxDensityOf(Geometry) != PartialAtx.Density) {
    return "it holds another format than the disk's";
  }
  // Its sectors as an ATR holds them: each one's first clean copy, else its first with data.
  archive::TAtr sectors(Geometry);
  for (const archive::TAtxTrack& track : PartialAtx.Tracks) {
    if (track.Number >= Geometry.Tracks) return "it holds a track past the disk's";
    for (uint16_t s = 1; s <= Geometry.SectorsPerTrack; ++s) {
      const archive::TAtxSector* best = track.AtrCopy(static_cast<uint8_t>(s));
      const auto n = static_cast<uint16_t>(track.Number * Geometry.SectorsPerTrack + s);
      std::vector<uint8_t> data(sectors.SectorLength(n), 0);
      if (best != nullptr) {
        std::copy_n(best->Data.begin(), std::min(best->Data.size(), data.size()), data.begin());
      }
      sectors.WriteSector(data.data(), n);
    }
  }
  bytes = sectors.Image;
  return {};
}

void TRescueRun::ReadTracks() {
  Result.Passes = 1;
  const uint16_t perTrack = Geometry.SectorsPerTrack;
  for (uint8_t t = 0; t < Geometry.Tracks; ++t) Kept += TrackKept[t] ? perTrack : 0;
  for (uint8_t t = 0; t < Geometry.Tracks && Stop == stop_none; ++t) {
    if (TrackKept[t]) {
      Done += perTrack;
      KeptDone += perTrack;
      continue;
    }
    if (!ReadTrack(t)) {
      const auto first = static_cast<uint16_t>(t * perTrack + 1);
      // The stopped line counts a silent drive's sectors back from where it stopped.
      StoppedAt = Stop == stop_drive_silent
                      ? static_cast<uint16_t>(first + TSectorLoop::kSilentSectors - 1)
                      : first;
    }
  }
}

bool TRescueRun::ReadTrack(uint8_t track) {
  const uint16_t perTrack = Geometry.SectorsPerTrack;
  const auto first = static_cast<uint16_t>(track * perTrack + 1);
  for (uint16_t n = first; n < first + perTrack; ++n) States->Set(n, archive::sect_inuse_status);
  Events.MapChanged();
  TAtxTrackOptions options;
  options.Turns = Options.AtxTurns;
  options.Turn = MeasuredTurn;
  options.TurnSpan = MeasuredSpan;
  options.AfterExchange = [this, first](uint8_t sector, const sio::TAnswer& answer) {
    if (sector > 0) Progress(static_cast<uint16_t>(first + sector - 1), 1);
    Events.SectorBytes(
        Drive.BusBytes().first(std::min<size_t>(Geometry.SectorSize, kMaxSectorSize)));
    if (const TStop stop = Loop.Check(answer); stop != stop_none) Stop = stop;
    return Stop == stop_none;
  };
  const TAtxTrackRead read = ReadAtxTrack(Drive, Geometry, track, options);
  MeasuredTurn = read.Turn;
  MeasuredSpan = read.TurnSpan;
  if (Stop == stop_none && read.Failure == sio::fail_lost) Stop = stop_interface_lost;
  if (Stop == stop_none && read.Failure != sio::fail_none) Stop = stop_drive_silent;
  if (Stop == stop_none && read.Stopped) Stop = stop_interrupted;
  if (Stop != stop_none) {
    // A track is kept whole or not at all: this one is read again by a resume.
    for (uint16_t n = first; n < first + perTrack; ++n) {
      States->Set(n, sect_not_initialized_status);
    }
    Events.MapChanged();
    return false;
  }
  KeepTrack(track, read);
  return true;
}

void TRescueRun::KeepTrackSectors(const archive::TAtxTrack& track, const TAtxTrackRead& read) {
  const uint16_t perTrack = Geometry.SectorsPerTrack;
  for (const TAtxSectorSeen& sector : read.Seen) {
    if (sector.Number == 0 || sector.Number > perTrack) continue;
    const auto n = static_cast<uint16_t>(track.Number * perTrack + sector.Number);
    archive::TSectorRecord& record = Records[n - 1];
    record.Attempts = 1;
    record.Reads = sector.Reads;
    uint8_t errors = sector.Copies == 0 ? archive::kAtxMissing : 0;
    for (const archive::TAtxSector& copy : track.Sectors) {
      if (copy.Number == sector.Number) errors = static_cast<uint8_t>(errors | copy.Status);
    }
    // The sector an ATR would hold: its first clean copy; else the bytes of its first copy
    // with data, which the drive read with an error.
    const archive::TAtxSector* kept = track.AtrCopy(sector.Number);
    std::vector<uint8_t> data(Image->SectorLength(n), 0);
    if (kept != nullptr) {
      std::copy_n(kept->Data.begin(), std::min(kept->Data.size(), data.size()), data.begin());
    }
    Image->WriteSector(data.data(), n);
    ++Done;
    if (kept != nullptr && kept->Status == 0) {
      const bool empty = std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0; });
      States->Set(n, empty ? sect_empty_status : sect_ok_status);
      ++Result.SectorsRead;
      continue;
    }
    archive::TFailedRead failed;
    if (sector.Unread && sector.Copies == 0) {
      // Never answered from the disk (the link failed, or the track's turns ran out first):
      // given up, not known to be missing.
      failed.Answer = read.TurnsSpent ? "not asked (--atx-turns)" : "no answer from the disk";
      record.Failed.push_back(failed);
      States->Set(n, sect_bad_status);
      ++Bad;
      continue;
    }
    // Its controller's errors, as the status after the read gave them (the 1050 inverts them).
    failed.Answer = "ERROR";
    failed.StatusRead = true;
    failed.Status = {Drive.Status[0], static_cast<uint8_t>(~errors), Drive.Status[2],
                     Drive.Status[3]};
    record.Failed.push_back(failed);
    record.Contents = sector.Weak ? 2 : kept != nullptr ? 1 : 0;
    record.BytesKept = kept != nullptr;
    States->Set(n, sect_bad_status);
    ++Bad;
  }
}

void TRescueRun::KeepTrack(uint8_t track, const TAtxTrackRead& read) {
  archive::TAtxTrack kept = read.Track;
  kept.Number = track;
  KeepTrackSectors(kept, read);
  archive::TAtxTrackSummary summary = SummaryOf(kept, Geometry.SectorsPerTrack);
  for (const TAtxSectorSeen& sector : read.Seen) {
    if (!sector.Unread || sector.Copies != 0) continue;
    std::erase(summary.Missing, sector.Number);
    summary.Unread.push_back(sector.Number);
  }
  summary.Reads = read.Reads;
  summary.Seconds = read.Seconds;
  summary.Turn = read.Turn;
  summary.FitError = read.FitError;
  summary.TurnsSpent = read.TurnsSpent;
  Result.WorstFit = std::max(Result.WorstFit, read.FitError);
  if (summary.Protected() || !summary.Unread.empty() || read.TurnsSpent) {
    Events.Print(archive::AtxTrackLine(summary), true);
  }
  KeepSummary(std::move(summary));
  AtxImage.Tracks.push_back(std::move(kept));
  TrackKept[track] = true;
  Events.MapChanged();
}

void TRescueRun::KeepSummary(archive::TAtxTrackSummary summary) {
  Result.ProtectedTracks += summary.Protected() ? 1 : 0;
  // Duplicates and weak bytes are what an ATR loses: the map shows them apart.
  const auto first = static_cast<uint16_t>(summary.Track * Geometry.SectorsPerTrack);
  for (const auto& [s, copies] : summary.Duplicated) Events.CopyProtected(first + s);
  for (const auto& [s, from] : summary.Weak) Events.CopyProtected(first + s);
  Report.AtxTracks.push_back(std::move(summary));
}

void TRescueRun::SayTracks() {
  if (!Atx) return;
  char fit[32];
  std::snprintf(fit, sizeof fit, "%.2f%%", Result.WorstFit * 100);
  Events.Print(std::to_string(AtxImage.Tracks.size()) + " tracks, " +
                   std::to_string(Result.ProtectedTracks) +
                   " with copy protection; sectors placed within " + fit + " of a turn.",
               true);
}

void TRescueRun::SayProtected() {
  if (Atx || Bad == 0 || Geometry.Sides != 1 || Geometry.Tracks > archive::kAtxMaxTracks) return;
  std::string list;
  for (uint16_t n = 1; n <= Total; ++n) {
    if (States->Get(n) != sect_bad_status) continue;
    const archive::TSectorRecord& record = Records[n - 1];
    // A drive answers a protected sector 'E' and still sends its whole frame; a broken frame
    // is a fault of the reading, not of the disk.
    if (record.Contents == 0) continue;
    uint8_t errors = 0;
    for (const archive::TFailedRead& read : record.Failed) {
      if (read.StatusRead)
        errors = static_cast<uint8_t>(errors | archive::ControllerErrors(read.Status));
    }
    // A drive's own errors on a sector that is there; a silent or refusing drive tells nothing.
    // A sector not found sends whatever the drive's buffer held: its frames tell nothing.
    const char* kind = (errors & archive::kFdcNotFound) != 0     ? "missing"
                       : record.Contents >= 2                    ? "weak"
                       : (errors & archive::kFdcRecordType) != 0 ? "deleted mark"
                       : (errors & archive::kFdcCrcError) != 0   ? "CRC error"
                                                                 : nullptr;
    if (kind == nullptr) continue;
    Result.Protected.push_back(n);
    if (Result.Protected.size() <= 8)
      list += (list.empty() ? "" : ", ") + std::to_string(n) + " (" + kind + ")";
  }
  if (Result.Protected.empty()) return;
  if (Result.Protected.size() > 8)
    list += " and " + std::to_string(Result.Protected.size() - 8) + " more";
  const std::filesystem::path atx = platform::PathOf(FileName).replace_extension(".atx");
  Events.Print("Copy protection? Sectors " + list +
                   ": an ATX image would keep them (pelmo rescue --out " +
                   platform::TextOf(atx.filename()) + ").",
               true);
}

TRescueResult TRescueRun::Run(const TRescueJob& job) {
  Started = platform::Now();
  Report.Program = Options.Program;
  Report.Interface = Options.Interface;
  Report.Serial = Options.Serial;
  Report.Drive = "D" + std::to_string(Drive.DeviceId - sio::kDeviceD1 + 1);
  Report.StartedUtc = UtcNow();
  FileName = job.FileName;
  Replace = job.Replace;
  Target = FileName;
  Job = job;
  Result.FileName = FileName;
  Kind = archive::TAtr::KindOf(FileName);
  Atx = archive::IsAtxName(FileName);
  if (!Prepare()) return Result;
  const std::string partial = PartialPath(FileName);
  LookAtPartial(partial);
  if (job.Resume) {
    const TPartialTaken taken = TakePartial(partial);
    if (taken == partial_other_disk || taken == partial_stopped) {
      // Nothing of this sitting is kept: the partial image stays the only record of its disk.
      if (taken == partial_stopped) {
        Events.Print("Interrupted before the reading began: nothing was written.", true);
      }
      Result.Outcome = taken == partial_stopped ? OutcomeOf(Stop) : rescue_other_disk;
      if (Stop != stop_interface_lost) Drive.SetSpeed({});
      return Result;
    }
  }
  if (Atx) {
    ReadTracks();
  } else {
    FirstPass();
    MorePasses();
  }
  Tally();
  Finish();
  return Result;
}

}  // namespace

std::string UnreadableFormat(uint8_t tracks, uint16_t sectorsPerTrack, uint16_t bytesPerSector,
                             archive::TImageKind kind) {
  const uint32_t total = static_cast<uint32_t>(tracks) * sectorsPerTrack;
  if (total == 0) {
    return "Can't read tracks:" + std::to_string(tracks) +
           " sec/tr:" + std::to_string(sectorsPerTrack) + " (no sectors)";
  }
  if (bytesPerSector > kMaxSectorSize) {
    return "Can't read sec.size:" + std::to_string(bytesPerSector) + " (max " +
           std::to_string(kMaxSectorSize) + ")";
  }
  // An image holds sectors of 128 or 256 bytes; anything else is no format of these drives.
  if (bytesPerSector != 128 && bytesPerSector != 256) {
    return "Can't read sec.size:" + std::to_string(bytesPerSector) + " (128 or 256)";
  }
  if (total > kMaxSectors) {
    return "Can't read " + std::to_string(total) + " sectors (max " + std::to_string(kMaxSectors) +
           ")";
  }
  if (kind == archive::image_xfd && bytesPerSector != 128) {
    return "Can't write sec.size:256 as XFD (use .atr)";
  }
  return {};
}

std::string PartialPath(const std::string& fileName) {
  std::filesystem::path path = platform::PathOf(fileName);
  const std::string ext = path.has_extension() ? platform::TextOf(path.extension()) : ".atr";
  path.replace_extension();
  return platform::TextOf(path) + ".partial" + ext;
}

TRescueResult Rescue(TRescueContext& context, sio::TTenfifty& drive, const TRescueJob& job) {
  TRescueRun run(context, drive);
  return run.Run(job);
}

}  // namespace transfer
