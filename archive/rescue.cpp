// Reading a whole disk into an image, sector by sector, with one recovery and one more try for
// every sector that fails.
#include "archive/rescue.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <span>

#include "archive/Report.h"
#include "archive/atr.h"
#include "platform/Files.h"
#include "platform/Hash.h"
#include "platform/System.h"
#include "sio/atari.h"
#include "sio/protocol.h"
#include "sio/tenfifty.h"

namespace archive {
namespace {

constexpr uint8_t kKeyEnter = 13;
constexpr int kTries = 2;
constexpr uint32_t kRecoverSettle = 250;
constexpr uint32_t kRecoverPause = 100;
constexpr int kRecoverFirst = 4;
constexpr int kRecoverLast = 703;
constexpr uint32_t kMaxSectors = 65535;
// How often status and PERCOM are asked before the drive is taken at its word.
constexpr int kFormatTries = 3;
// Sectors in a row that got no answer to a read nor to the status after it: the drive is off.
constexpr int kSilentSectors = 3;
// Sectors in a row that failed at high speed: the rest of the disk is read at standard speed.
constexpr int kHighSpeedFailures = 3;

// Empties the form's AtrImage on every way out, so that it never points at a released writer.
class TAtrImageSlot {
 public:
  TAtrImageSlot(TAtr*& slot, TAtr* writer) : Slot(slot) { Slot = writer; }
  ~TAtrImageSlot() { Slot = nullptr; }
  TAtrImageSlot(const TAtrImageSlot&) = delete;
  TAtrImageSlot& operator=(const TAtrImageSlot&) = delete;

 private:
  TAtr*& Slot;
};

std::string StatusHex(const uint8_t (&status)[4]) {
  char text[16];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X", status[3], status[2], status[1], status[0]);
  return text;
}

// The status, asked again after a pause while the drive does not answer it.
bool AskStatus(sio::TTenfifty& drive) {
  for (int attempt = 0; attempt < kFormatTries; ++attempt) {
    if (attempt > 0) platform::Sleep(kRecoverSettle);
    if (drive.GetStatus()) return true;
    if (drive.Failure == sio::fail_lost) return false;
  }
  return false;
}

// The format: PERCOM, asked again when it fails; a drive that refuses it (one without PERCOM)
// gets the format of its status, as does one whose answers never come through (said in a line).
void AskPercom(sio::TTenfifty& drive, TRescueView& view) {
  for (int attempt = 0; attempt < kFormatTries; ++attempt) {
    if (attempt > 0) platform::Sleep(kRecoverSettle);
    if (drive.GetPercom()) return;
    if (drive.Failure == sio::fail_refused) return;  // the default format stands
    if (drive.Failure == sio::fail_lost) break;
  }
  drive.DefaultFormat();
  view.Print("No format from the drive (PERCOM): reading it as its status says.", true);
}

// Writes image to path, or wherever the view says when that fails; where it went, or empty.
std::string Save(const TAtr& image, std::string path, TRescueView& view) {
  for (;;) {
    std::string error;
    if (image.SaveTo(path, error)) return path;
    std::string next;
    if (!view.WriteFailed(path, error, next)) return {};
    path = next;
  }
}

// 59659 as "59,659".
std::string Thousands(long value) {
  std::string digits = std::to_string(value);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) {
    digits.insert(static_cast<size_t>(at), ",");
  }
  return digits;
}

std::string Counts(uint16_t read, uint16_t bad) {
  return std::to_string(read) + " read, " + std::to_string(bad) + " bad";
}

}  // namespace

std::string UnreadableFormat(uint8_t tracks, uint16_t sectorsPerTrack, uint16_t bytesPerSector,
                             TImageKind kind) {
  const uint32_t total = static_cast<uint32_t>(tracks) * sectorsPerTrack;
  if (total == 0) {
    return "Can't read tracks:" + std::to_string(tracks) +
           " sec/tr:" + std::to_string(sectorsPerTrack) + " (no sectors)";
  }
  if (bytesPerSector > MaxRescueSectorSize) {
    return "Can't read sec.size:" + std::to_string(bytesPerSector) + " (max " +
           std::to_string(MaxRescueSectorSize) + ")";
  }
  // An image holds sectors of 128 or 256 bytes; anything else is no format of these drives.
  if (bytesPerSector != 128 && bytesPerSector != 256) {
    return "Can't read sec.size:" + std::to_string(bytesPerSector) + " (128 or 256)";
  }
  if (total > kMaxSectors) {
    return "Can't read " + std::to_string(total) + " sectors (max " + std::to_string(kMaxSectors) +
           ")";
  }
  if (kind == image_xfd && bytesPerSector != 128) {
    return "Can't write sec.size:256 as XFD (use .atr)";
  }
  return {};
}

bool ChooseSpeed(sio::TTenfifty& drive, sio::TAtari& port, const sio::TSpeedChoice& choice,
                 const std::function<void(const std::string&)>& say, bool writing) {
  using sio::TSpeed;
  drive.SetSpeed({});
  if (choice.Mode == sio::TSpeedChoice::choose_standard) return true;
  // An ultra speed counts when the interface makes it and the drive then answers its status.
  const auto tryUltra = [&](uint16_t divisor) {
    if (!drive.SetSpeed({TSpeed::speed_ultra, divisor}) || !CloseToPokey(port.BitRate(), divisor)) {
      drive.SetSpeed({});
      return false;
    }
    if (drive.GetStatus()) return true;
    drive.SetSpeed({});
    drive.GetStatus();
    return false;
  };
  if (choice.Mode == sio::TSpeedChoice::choose_divisor) {
    if (!drive.SetSpeed({TSpeed::speed_ultra, choice.Divisor}) ||
        !CloseToPokey(port.BitRate(), choice.Divisor)) {
      drive.SetSpeed({});
      say(std::string(writing ? "Can't write" : "Can't read") + " at divisor " +
          std::to_string(choice.Divisor) + ": the interface cannot make that speed");
      return false;
    }
    drive.SetSpeed({});
    if (!tryUltra(choice.Divisor)) {
      say("No answer at divisor " + std::to_string(choice.Divisor) +
          (writing ? ": writing at standard speed." : ": reading at standard speed."));
    }
    return true;
  }
  uint16_t divisor = 0;
  if (drive.QueryHighSpeed(divisor) && divisor < sio::StandardDivisor && tryUltra(divisor)) {
    return true;
  }
  drive.SetSpeed({});
  if (drive.SetSpeed({TSpeed::speed_xf551, sio::Xf551Divisor}) && drive.GetStatus()) return true;
  drive.SetSpeed({});
  drive.GetStatus();
  return true;
}

std::string SpeedLine(uint16_t divisor) {
  return "Speed: divisor " + std::to_string(divisor) + " (" +
         Thousands(std::lround(sio::PokeyBitRate(divisor))) + " bit/s)";
}

bool CloseToPokey(double interfaceRate, uint16_t divisor) {
  for (const double rate : {sio::PokeyBitRate(divisor), sio::PalPokeyBitRate(divisor)}) {
    if (std::fabs(interfaceRate - rate) <= 0.02 * rate) return true;
  }
  return false;
}

std::string PartialPath(const std::string& fileName) {
  std::filesystem::path path = platform::PathOf(fileName);
  const std::string ext = path.has_extension() ? platform::TextOf(path.extension()) : ".atr";
  path.replace_extension();
  return platform::TextOf(path) + ".partial" + ext;
}

namespace {

// One run of the rescue: the image, the states and the records it fills, and the reading of its
// sectors in passes.
class TRescueRun {
 public:
  TRescueRun(TRescueContext& context, sio::TTenfifty& drive)
      : Context(context), View(context.View), Drive(drive), Options(context.Options) {}

  TRescueResult Run();

 private:
  // Reads sector n with up to tries reads, a recovery step after each failed one; records them.
  bool ReadSector(uint16_t n, int tries, uint8_t pass);
  // Keeps what a read brought: the image and the sector's state.
  void Keep(uint16_t n);
  // Takes the good sectors of the partial image beside the target; false (with its line) when
  // it cannot be used.
  bool TakePartial(const std::string& partial);
  // The report, its JSON and the picture beside an image written to path.
  void WriteSidecars(const std::string& path, const std::string& ending);
  void Progress(uint16_t n, uint8_t pass);

  TRescueContext& Context;
  TRescueView& View;
  sio::TTenfifty& Drive;
  const TRescueOptions& Options;
  TRescueResult Result;
  std::string FileName;
  TImageKind Kind = image_atr;
  uint16_t BytesPerSector = 0;
  uint16_t SectorsPerTrack = 0;
  uint16_t Total = 0;
  uint8_t Passes = 1;
  sio::TSpeed Speed;
  bool High = false;
  int HighFailuresInARow = 0;
  uint16_t Bad = 0;
  uint16_t Done = 0;
  TRescueOutcome Stop = TRescueOutcome::completed;
  uint16_t StoppedAt = 0;
  bool Silent = false;  // the last sector read got no answer at all
  int SilentInARow = 0;
  std::unique_ptr<TAtr> Image;
  TSectorStates* States = nullptr;
  std::vector<TSectorRecord> Records;
  TRescueReport Report;
  platform::TClockPoint Started{};
  std::mt19937 Random{static_cast<std::mt19937::result_type>(
      std::chrono::system_clock::now().time_since_epoch().count())};
  std::uniform_int_distribution<int> RecoverSector{kRecoverFirst, kRecoverLast};
};

std::string UtcNow() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string SpeedName(const sio::TSpeed& speed) {
  switch (speed.Kind) {
    case sio::TSpeed::speed_ultra:
      return "divisor " + std::to_string(speed.Divisor) + " (ultra speed)";
    case sio::TSpeed::speed_xf551:
      return "divisor " + std::to_string(speed.Divisor) + " (XF551)";
    case sio::TSpeed::speed_standard:
      break;
  }
  return "standard (divisor 40)";
}

// The drive's answer to a read that failed, as the report names it: an error the drive reported
// is named even when its data frame then failed too.
std::string AnswerText(const sio::TTenfifty& drive) {
  std::string text = sio::FailureText(drive.Failure);
  const bool frame = drive.Failure == sio::fail_checksum || drive.Failure == sio::fail_short_frame;
  if (frame && drive.Completion == sio::TTenfifty::ack_error) return "ERROR (" + text + ")";
  return text;
}

void TRescueRun::Progress(uint16_t n, uint8_t pass) {
  const auto k = static_cast<unsigned>(n - 1);
  View.Attempt({static_cast<uint8_t>(k / SectorsPerTrack),
                static_cast<uint16_t>(k % SectorsPerTrack + 1), n, Total, Done, Bad, false,
                Drive.Speed().High(), pass, Passes});
}

bool TRescueRun::ReadSector(uint16_t n, int tries, uint8_t pass) {
  TSectorRecord& record = Records[n - 1];
  bool read = false;
  bool silent = true;  // neither the reads nor the statuses after them got an answer
  bool fellBack = false;
  // After a sector that fell back, the next one starts at high speed again.
  if (High && !Drive.Speed().High()) Drive.SetSpeed(Speed);
  ++record.Attempts;
  for (; tries > 0; --tries) {
    Progress(n, pass);
    States->Set(n, sect_inuse_status);
    View.Refresh();
    const bool high = Drive.Speed().High();
    read = Drive.ReadSector(n);
    ++record.Reads;
    TFailedRead failed;
    failed.Pass = pass;
    failed.HighSpeed = high;
    failed.Answer = AnswerText(Drive);
    if (!read && high && Drive.Failure != sio::fail_lost) {
      // A drive that loses step at high speed goes back to the standard speed by itself; the
      // sector is asked for again there before any recovery.
      record.Failed.push_back(failed);
      fellBack = true;
      Drive.SetSpeed({});
      read = Drive.ReadSector(n);
      ++record.Reads;
      failed.HighSpeed = false;
      failed.Answer = AnswerText(Drive);
    }
    silent = silent && Drive.Failure == sio::fail_no_answer;
    View.SectorBuffer(Drive.Buffer, std::min(BytesPerSector, MaxRescueSectorSize));
    Context.App.ProcessMessages();
    if (Context.App.Terminated()) Stop = TRescueOutcome::interrupted;
    if (Context.Atari.DeviceLost()) Stop = TRescueOutcome::interface_lost;
    if (read) break;
    if (Stop != TRescueOutcome::completed) {
      record.Failed.push_back(failed);
      break;
    }
    View.Print("Trying to recover sector: " + std::to_string(n), true);
    platform::Sleep(kRecoverSettle);
    failed.StatusRead = Drive.GetStatus();
    std::copy(std::begin(Drive.Status), std::end(Drive.Status), failed.Status.begin());
    record.Failed.push_back(failed);
    silent = silent && Drive.Failure == sio::fail_no_answer;
    platform::Sleep(kRecoverPause);
    View.Print(StatusHex(Drive.Status), true);
    Drive.ReadSector(static_cast<uint16_t>(RecoverSector(Random)));
    platform::Sleep(kRecoverPause);
    if (Context.Atari.DeviceLost()) {
      Stop = TRescueOutcome::interface_lost;
      break;
    }
  }
  if (High && Stop == TRescueOutcome::completed) {
    Result.AtStandard += fellBack ? 1 : 0;
    HighFailuresInARow = fellBack ? HighFailuresInARow + 1 : 0;
    if (HighFailuresInARow >= kHighSpeedFailures) {
      High = false;
      Drive.SetSpeed({});
      Result.SwitchedToStandard = true;
      View.Print("High speed failed on " + std::to_string(kHighSpeedFailures) +
                     " sectors in a row: the rest at standard speed.",
                 true);
    }
  }
  Silent = silent;
  return read;
}

void TRescueRun::Keep(uint16_t n) {
  const sectStatus state = Drive.IsSectorEmpty() ? sect_empty_status : sect_ok_status;
  View.Refresh();
  // Only the bytes the drive sent: the writer's sector may be longer than the drive's frame
  // (sectors 1 to 3 of a 256-byte disk), and the rest of it must stay zero.
  uint8_t sector[MaxRescueSectorSize] = {};
  std::memcpy(sector, Drive.Buffer, Image->SectorLength(n));
  Image->WriteSector(sector, n);
  States->Set(n, state);
}

bool TRescueRun::TakePartial(const std::string& partial) {
  std::vector<uint8_t> bytes;
  std::string error;
  std::vector<uint8_t> text;
  const std::string report = BesideImage(partial, ".txt");
  uint8_t tracks = 0;
  uint16_t spt = 0;
  uint16_t bps = 0;
  std::vector<sectStatus> states;
  constexpr size_t kMaxImage = 16 + 65535u * 256;
  if (platform::ReadRegularFile(partial, kMaxImage, bytes, error) != platform::read_ok ||
      platform::ReadRegularFile(report, 1 << 22, text, error) != platform::read_ok ||
      !ReadReportStates(std::string(text.begin(), text.end()), tracks, spt, bps, states, error)) {
    View.Print("Can't resume from " + partial + ": " + (error.empty() ? "no report" : error), true);
    return false;
  }
  if (tracks != Drive.Tracks() || spt != SectorsPerTrack || bps != BytesPerSector ||
      bytes.size() != Image->Image.size()) {
    View.Print("Can't resume from " + partial + ": it holds another format than the disk's", true);
    return false;
  }
  // The good sectors stay as they were read; everything else is read again.
  for (uint16_t n = 1; n <= Total; ++n) {
    const sectStatus state = states[n - 1];
    if (state != sect_ok_status && state != sect_empty_status) continue;
    Image->WriteSector(bytes.data() + Image->SectorPlace(n), n);
    States->Set(n, state);
    ++Result.SectorsRead;
  }
  View.Print(
      "Resuming: " + std::to_string(Result.SectorsRead) + " sectors of " + partial + " kept.",
      true);
  Result.Resumed = true;
  return true;
}

void TRescueRun::WriteSidecars(const std::string& path, const std::string& ending) {
  Report.Tracks = Drive.Tracks();
  Report.SectorsPerTrack = SectorsPerTrack;
  Report.BytesPerSector = BytesPerSector;
  Report.Speed = SpeedName(Speed);
  Report.AtStandard = Result.AtStandard;
  Report.Passes = Result.Passes;
  Report.DurationSeconds = std::chrono::duration<double>(platform::Now() - Started).count();
  // The report lies beside the image: its name is enough, and stays true when both are moved.
  Report.Image = platform::TextOf(platform::PathOf(path).filename());
  Report.Sha256 = platform::Sha256Hex(Image->Image);
  Report.Ending = ending;
  Report.States.assign(Total, sect_not_initialized_status);
  for (uint16_t n = 1; n <= Total; ++n) Report.States[n - 1] = States->Get(n);
  Report.Records = Records;
  const bool partial = path == PartialPath(FileName);
  const auto write = [this](const std::string& file, const std::string& text) {
    std::string error;
    if (platform::ReplaceFile(
            file, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), error)) {
      return true;
    }
    View.Print(file + " cannot be written: " + error, true);
    return false;
  };
  // A partial image's report is what a resume reads: it is always written.
  if ((Options.Report || partial) && write(BesideImage(path, ".txt"), ReportText(Report))) {
    Result.ReportPath = BesideImage(path, ".txt");
  }
  if (Options.Json && write(BesideImage(path, ".json"), ReportJson(Report))) {
    Result.JsonPath = BesideImage(path, ".json");
  }
  if (Options.Picture) {
    const std::string picture = BesideImage(path, ".png");
    const std::vector<std::string> caption = {
        std::to_string(Total) + " sectors: " + std::to_string(Report.Count(sect_ok_status)) +
        " good, " + std::to_string(Report.Count(sect_empty_status)) + " empty, " +
        std::to_string(Report.Count(sect_bad_status)) + " bad"};
    std::string error;
    if (View.WritePicture(picture, caption, error)) {
      Result.PicturePath = picture;
    } else if (!error.empty()) {
      View.Print(picture + " cannot be written: " + error, true);
    }
  }
}

TRescueResult TRescueRun::Run() {
  Started = platform::Now();
  Report.Program = Options.Program;
  Report.Interface = Options.Interface;
  Report.Serial = Options.Serial;
  Report.Drive = "D" + std::to_string(Drive.DeviceId - sio::DeviceD1 + 1);
  Report.StartedUtc = UtcNow();

  // Choosing the file.
  if (!View.ChooseFile(FileName)) return Result;
  Result.FileName = FileName;
  Kind = TAtr::KindOf(FileName);
  const std::string partial = PartialPath(FileName);
  const bool resume =
      platform::FileExists(partial) && (Options.Resume || View.ConfirmResume(partial));
  if (platform::FileExists(FileName) && !View.ConfirmOverwrite(FileName)) {
    Result.Outcome = TRescueOutcome::declined;
    return Result;
  }
  View.KeepStatusRows();
  View.Print("Press ENTER to START.", true);
  for (;;) {
    const uint8_t key = View.GetKey();
    if (Context.App.Terminated()) {
      Result.Outcome = TRescueOutcome::terminated_prompt;
      return Result;
    }
    if (key == kKeyEnter) break;
  }

  // Preparing: the format is settled before any image exists.
  if (!AskStatus(Drive)) {
    View.Print("The drive does not answer its status request: nothing was read.", true);
    Result.Outcome =
        Drive.Failure == sio::fail_lost ? TRescueOutcome::interface_lost : TRescueOutcome::no_drive;
    return Result;
  }
  AskPercom(Drive, View);
  std::copy(std::begin(Drive.Status), std::end(Drive.Status), Report.Status.begin());
  Report.PercomAnswered = Drive.Failure == sio::fail_none;
  Report.Percom = sio::PackPercom(Drive.Percom);
  BytesPerSector = Drive.BytesPerSector();
  SectorsPerTrack = Drive.SectorsPerTrack();
  // Refused before any file is touched, so that an existing file stays as it was.
  const std::string refusal =
      UnreadableFormat(Drive.Tracks(), SectorsPerTrack, BytesPerSector, Kind);
  if (!refusal.empty()) {
    View.Print(refusal, true);
    Result.Outcome = TRescueOutcome::unreadable_format;
    return Result;
  }
  if (!ChooseSpeed(
          Drive, Context.Atari, Context.Speed,
          [this](const std::string& line) { View.Print(line, true); }, false)) {
    Result.Outcome = TRescueOutcome::speed_refused;
    return Result;
  }
  Speed = Drive.Speed();
  High = Speed.High();
  Result.Speed = Speed;

  Total = static_cast<uint16_t>(Drive.Tracks() * SectorsPerTrack);
  Passes = static_cast<uint8_t>(1 + Options.Retries);
  Records.assign(Total, TSectorRecord{});
  // The image has the geometry the drive reported: its sectors and the counts always agree.
  Image = std::make_unique<TAtr>(
      sio::TDiskGeometry::Of(Drive.Tracks(), SectorsPerTrack, BytesPerSector), Kind);
  TAtrImageSlot slot(Context.AtrImage, Image.get());

  auto states = std::make_unique<TSectorStates>(Total);
  States = states.get();
  // The map takes 8-bit counts; a count that does not fit must not pass for a smaller one.
  const uint8_t mapSectors = SectorsPerTrack > 255 ? 0 : static_cast<uint8_t>(SectorsPerTrack);
  View.ShowMap(*States, mapSectors, Drive.Tracks());
  Context.States = std::move(states);  // the previous run's, once its map is gone

  View.Print("tracks:" + std::to_string(Drive.Tracks()) + " sec/tr:" +
                 std::to_string(SectorsPerTrack) + " sec.size:" + std::to_string(BytesPerSector),
             true);
  if (Context.Speed.Mode != sio::TSpeedChoice::choose_standard) {
    View.Print(SpeedLine(Speed.Divisor), true);
  }
  View.ShowSectorBuffer(BytesPerSector);
  Result.Total = Total;
  if (resume) TakePartial(partial);

  // Reading: the first pass over every sector not yet good, with two tries each.
  Result.Passes = 1;
  for (uint16_t n = 1; n <= Total && Stop == TRescueOutcome::completed; ++n) {
    const sectStatus kept = States->Get(n);
    if (kept == sect_ok_status || kept == sect_empty_status) {
      ++Done;
      continue;
    }
    if (ReadSector(n, kTries, 1)) {
      Keep(n);
      ++Result.SectorsRead;
      ++Done;
      SilentInARow = 0;
    } else if (Stop != TRescueOutcome::completed) {
      // Stopped in the middle of the sector: it is not read, and not known to be bad.
      States->Set(n, sect_not_initialized_status);
    } else {
      View.Print("BadSector:" + std::to_string(n), true);
      States->Set(n, sect_bad_status);
      View.Refresh();
      ++Bad;
      ++Done;
      SilentInARow = Silent ? SilentInARow + 1 : 0;
      if (SilentInARow >= kSilentSectors) Stop = TRescueOutcome::drive_silent;
    }
    if (Stop != TRescueOutcome::completed) StoppedAt = n;
  }
  // More passes over the sectors still bad, one read each with its recovery; a good sector is
  // never read again.
  for (uint8_t pass = 2; pass <= Passes && Stop == TRescueOutcome::completed && Bad > 0; ++pass) {
    Result.Passes = pass;
    View.Print("Pass " + std::to_string(pass) + " of " + std::to_string(Passes) + ": " +
                   std::to_string(Bad) + " bad sectors",
               true);
    for (uint16_t n = 1; n <= Total && Stop == TRescueOutcome::completed; ++n) {
      if (States->Get(n) != sect_bad_status) continue;
      if (ReadSector(n, 1, pass)) {
        Keep(n);
        ++Result.SectorsRead;
        --Bad;
        View.Print("Recovered:" + std::to_string(n), true);
      } else {
        States->Set(n, sect_bad_status);
        View.Refresh();
      }
      if (Stop != TRescueOutcome::completed) StoppedAt = n;
    }
  }
  Result.BadSectors = Bad;
  Result.Done = Done;

  // Finishing.
  View.EndReading({static_cast<uint8_t>(Drive.Tracks() == 0 ? 0 : Drive.Tracks() - 1),
                   SectorsPerTrack, Total, Total, Done, Bad, true, false, Result.Passes, Passes});
  if (Stop != TRescueOutcome::completed) {
    Result.Outcome = Stop;
    const auto sector = [](unsigned n) { return " sector " + std::to_string(n); };
    const std::string what =
        Stop == TRescueOutcome::interrupted ? "Interrupted at" + sector(StoppedAt)
        : Stop == TRescueOutcome::interface_lost
            ? "Interface lost at" + sector(StoppedAt)
            : "No answer from the drive since" + sector(StoppedAt + 1 - kSilentSectors);
    View.NewLine();
    if (Result.SectorsRead == 0 && Bad == 0) {
      View.Print(what + ": nothing was read, nothing written.", true);
    } else {
      // What was read is kept beside the target, which stays as it was.
      Result.WrittenTo = Save(*Image, partial, View);
      if (!Result.WrittenTo.empty()) WriteSidecars(Result.WrittenTo, what);
      const std::string range =
          "sectors 1 to " + std::to_string(Done) + " (" + Counts(Result.SectorsRead, Bad) + ")";
      View.Print(
          what + ": " + range +
              (Result.WrittenTo.empty() ? " could not be written." : " are in " + Result.WrittenTo),
          true);
    }
    View.NewLine();
    if (Stop != TRescueOutcome::interface_lost) Drive.SetSpeed({});
    return Result;
  }

  Result.WrittenTo = Save(*Image, FileName, View);
  Result.ImageWritten = Result.WrittenTo == FileName;
  if (!Result.WrittenTo.empty()) {
    WriteSidecars(Result.WrittenTo, "complete");
    // A partial image of an earlier reading has nothing left that this one lacks.
    if (Result.ImageWritten && platform::FileExists(partial)) {
      std::error_code ignored;
      std::filesystem::remove(platform::PathOf(partial), ignored);
      std::filesystem::remove(platform::PathOf(BesideImage(partial, ".txt")), ignored);
      std::filesystem::remove(platform::PathOf(BesideImage(partial, ".json")), ignored);
    }
  }
  View.NewLine();
  if (Result.WrittenTo.empty()) {
    View.Print("The image read from the disk was not written.", true);
  } else if (Kind == image_xfd) {
    View.Print("XFD image " + Result.WrittenTo + " written.", true);
  } else {
    View.Print("ATR " + Result.WrittenTo + " created sucesfully.", true);
  }
  View.Print(std::to_string(Bad) + " bad sectors detected.", true);
  if (Speed.High()) {
    View.Print("Speed: divisor " + std::to_string(Speed.Divisor) + ", " +
                   std::to_string(Result.AtStandard) + " sectors at standard speed.",
               true);
  }
  if (!Result.ReportPath.empty()) View.Print("Report: " + Result.ReportPath, true);
  if (!Result.PicturePath.empty()) View.Print("Picture: " + Result.PicturePath, true);
  View.NewLine();
  Result.Outcome = TRescueOutcome::completed;
  Drive.SetSpeed({});  // the bus back at its standard speed
  View.ShowResult();
  return Result;
}

}  // namespace

TRescueResult Rescue(TRescueContext& context, sio::TTenfifty& drive) {
  TRescueRun run(context, drive);
  return run.Run();
}

}  // namespace archive
