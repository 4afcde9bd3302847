// Writing an image back to a disk, sector by sector, with one recovery and one more try for
// every sector that fails, and reading it back when asked.
#include "archive/DiskWriter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>

#include "archive/rescue.h"
#include "platform/System.h"
#include "sio/atari.h"
#include "sio/protocol.h"
#include "sio/tenfifty.h"

namespace archive {
namespace {

constexpr int kTries = 3;
constexpr uint32_t kRecoverSettle = 250;
constexpr uint32_t kRecoverPause = 100;
// Sectors in a row that got no answer to a write (or a read back) nor to the status after it:
// the drive is off.
constexpr int kSilentSectors = 3;
// Writes in a row that failed before the rest is given up: the disk takes none (it is not
// formatted, or not for this drive), and each costs a recovery.
constexpr int kFailedSectors = 8;
// The status's first byte: the disk's write-protect tab.
constexpr uint8_t kWriteProtected = 0x08;
constexpr uint16_t kMaxSector = 256;
// A list of sectors in a line stops after this many.
constexpr size_t kListedSectors = 12;

bool AskStatus(sio::TTenfifty& drive) {
  for (int attempt = 0; attempt < kTries; ++attempt) {
    if (attempt > 0) platform::Sleep(kRecoverSettle);
    if (drive.GetStatus()) return true;
    if (drive.Failure == sio::fail_lost) return false;
  }
  return false;
}

std::string SectorList(const std::vector<uint16_t>& sectors) {
  std::string text;
  for (size_t i = 0; i < sectors.size() && i < kListedSectors; ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(sectors[i]);
  }
  if (sectors.size() > kListedSectors) {
    text += " and " + std::to_string(sectors.size() - kListedSectors) + " more";
  }
  return text;
}

std::string FailureOf(const sio::TTenfifty& drive) { return sio::FailureText(drive.Failure); }

class TWriteRun {
 public:
  TWriteRun(TWriteContext& context, sio::TTenfifty& drive, const TImageData& image)
      : Context(context), View(context.View), Drive(drive), Image(image) {}

  TWriteResult Run();

 private:
  // Status, write protection, the disk's format (formatted when asked); false with the outcome.
  bool Prepare();
  bool FormatDisk(bool hasPercom);
  // Sector n's bytes as the drive takes them, in Sector.
  void Load(uint16_t n);
  // Writes sector n, with the recovery and one more try after a failure.
  bool Write(uint16_t n);
  // Reads sector n back, with the recovery and one more try; true when it equals the image.
  bool ReadBack(uint16_t n);
  // A status request, the read of a sector somewhere else on the disk, fixed waits.
  void Recover(uint16_t n);
  // Messages processed; false once the writing has to stop.
  bool Check();
  TWriteProgress Progress(uint16_t n, uint16_t done, bool verifying) const;
  void Say(const std::string& line) { View.Print(line, true); }

  TWriteContext& Context;
  TWriteView& View;
  sio::TTenfifty& Drive;
  const TImageData& Image;
  TWriteResult Result;
  TSectorStates* States = nullptr;
  TWriteOutcome Stop = TWriteOutcome::completed;
  uint8_t Sector[kMaxSector] = {};
  uint16_t Length = 0;
  bool High = false;
  bool Silent = false;
  int SilentInARow = 0;
  std::minstd_rand Random{
      static_cast<std::minstd_rand::result_type>(platform::Now().time_since_epoch().count())};
};

bool TWriteRun::Check() {
  Context.App.ProcessMessages();
  if (Context.App.Terminated()) Stop = TWriteOutcome::interrupted;
  if (Context.Atari.DeviceLost() || Drive.Failure == sio::fail_lost) {
    Stop = TWriteOutcome::interface_lost;
  }
  return Stop == TWriteOutcome::completed;
}

TWriteProgress TWriteRun::Progress(uint16_t n, uint16_t done, bool verifying) const {
  const uint16_t spt = std::max<uint16_t>(Drive.SectorsPerTrack(), 1);
  TWriteProgress p;
  p.Track = static_cast<uint8_t>((n - 1) / spt);
  p.Sector = static_cast<uint16_t>((n - 1) % spt + 1);
  p.N = n;
  p.Total = Result.Total;
  p.Done = done;
  p.Failed = static_cast<uint16_t>(verifying ? Result.Mismatched.size() : Result.Failed.size());
  p.Verifying = verifying;
  p.HighSpeed = High;
  return p;
}

void TWriteRun::Load(uint16_t n) {
  // The drive takes SectorBytes(n) bytes; a sector the file holds longer (full-length boot
  // sectors of a 256-byte image) gives its first ones, and nothing is ever read past it.
  const std::span<const uint8_t> data = Image.Sector(n);
  Length = static_cast<uint16_t>(std::min<uint32_t>(Drive.SectorBytes(n), kMaxSector));
  std::memset(Sector, 0, sizeof Sector);
  std::memcpy(Sector, data.data(), std::min<size_t>(data.size(), Length));
}

void TWriteRun::Recover(uint16_t n) {
  View.Print("Trying to recover sector: " + std::to_string(n), true);
  platform::Sleep(kRecoverSettle);
  Silent = !Drive.GetStatus() && Silent && Drive.Failure == sio::fail_no_answer;
  platform::Sleep(kRecoverPause);
  std::uniform_int_distribution<int> other{1, std::max<int>(Result.Total, 1)};
  Drive.ReadSector(static_cast<uint16_t>(other(Random)));
  platform::Sleep(kRecoverPause);
}

bool TWriteRun::Write(uint16_t n) {
  Load(n);
  View.SectorBuffer(Sector, Length);
  bool written = Drive.WriteSector(n, Sector, true);
  Silent = Drive.Failure == sio::fail_no_answer;
  if (!Check() || written) return written;
  Recover(n);
  // The second try goes at the standard speed, which every drive takes.
  if (High) Drive.SetSpeed({});
  written = Drive.WriteSector(n, Sector, true);
  Silent = Silent && Drive.Failure == sio::fail_no_answer;
  const std::string why = FailureOf(Drive);
  if (High) Drive.SetSpeed(Result.Speed);
  if (!Check()) return written;
  if (!written) Say("Write failed: sector " + std::to_string(n) + " (" + why + ")");
  return written;
}

bool TWriteRun::ReadBack(uint16_t n) {
  Load(n);
  const auto readWell = [this, n] {
    return Drive.ReadSector(n) && Drive.Completion == sio::TTenfifty::ack_complete;
  };
  bool read = readWell();
  Silent = Drive.Failure == sio::fail_no_answer;
  if (!Check()) return false;
  if (!read) {
    Recover(n);
    if (High) Drive.SetSpeed({});
    read = readWell();
    Silent = Silent && Drive.Failure == sio::fail_no_answer;
    if (High) Drive.SetSpeed(Result.Speed);
    if (!Check()) return false;
  }
  if (!read) {
    Say("Verify: sector " + std::to_string(n) + " cannot be read back (" +
        (Drive.Failure == sio::fail_none ? std::string("ERROR") : FailureOf(Drive)) + ")");
    return false;
  }
  View.SectorBuffer(Drive.Buffer, Length);
  const uint8_t* back = Drive.Buffer;
  const auto* differs = std::mismatch(Sector, Sector + Length, back).first;
  if (differs == Sector + Length) return true;
  Say("Verify: sector " + std::to_string(n) + " differs from byte " +
      std::to_string(differs - Sector) + " on");
  return false;
}

bool TWriteRun::FormatDisk(bool hasPercom) {
  const std::string density = std::string(sio::DensityName(Image.Format));
  if (density.empty()) {
    Say("Can't format to " + std::to_string(Image.Counted) + " sectors of " +
        std::to_string(Image.SectorSize) + " bytes: only SD, ED and DD. Nothing written.");
    return false;
  }
  bool enhanced = false;
  if (hasPercom) {
    // The drive's own block, with the image's geometry in it.
    if (!Drive.SetPercom(sio::PercomOf(Image.Format, Drive.Percom))) {
      // A drive that takes no PERCOM block still formats SD, and a 1050's ED.
      if (Drive.Failure != sio::fail_refused || density == "DD") {
        Say("The drive refused the format " + density + " (" + FailureOf(Drive) +
            "). Nothing written.");
        return false;
      }
      hasPercom = false;
    }
  }
  if (!hasPercom) {
    if (density == "DD") {
      Say("The drive has no PERCOM: it cannot format DD. Nothing written.");
      return false;
    }
    enhanced = density == "ED";
  }
  Say("Formatting " + FormatText(Image.Format) + " ...");
  const bool formatted = Drive.Format(enhanced, [this] {
    Context.App.ProcessMessages();
    return !Context.App.Terminated();
  });
  if (Context.App.Terminated()) {
    Stop = TWriteOutcome::interrupted;
    Say("Interrupted while formatting: nothing written.");
    return false;
  }
  if (!Drive.BadSectors.empty()) {
    const size_t bad = Drive.BadSectors.size();
    Say("The format found " + std::to_string(bad) +
        (bad == 1 ? " bad sector: " : " bad sectors: ") + SectorList(Drive.BadSectors) +
        ". Nothing written.");
    return false;
  }
  if (!formatted) {
    Say(std::string(Drive.Failure == sio::fail_refused ? "The drive refused to format the disk"
                                                       : "The format failed") +
        " (" + FailureOf(Drive) + "). Nothing written.");
    return false;
  }
  Result.Formatted = true;
  // The disk as the drive sees it now must be the image's format.
  sio::TDiskGeometry now;
  bool percom = false;
  if (!AskDiskFormat(Drive, now, percom) || now != Image.Format) {
    Say("After the format the drive reports " + FormatText(now) + ", not " +
        FormatText(Image.Format) + ". Nothing written.");
    return false;
  }
  return true;
}

bool TWriteRun::Prepare() {
  const std::string drive = DriveName(Drive.DeviceId);
  bool hasPercom = false;
  if (!AskDiskFormat(Drive, Result.DiskFormat, hasPercom)) {
    Say("The drive does not answer its status request: nothing written.");
    Result.Outcome =
        Drive.Failure == sio::fail_lost ? TWriteOutcome::interface_lost : TWriteOutcome::no_drive;
    return false;
  }
  if (IsWriteProtected(Drive)) {
    Say("The disk in " + drive + " is write-protected: nothing written.");
    Result.Outcome = TWriteOutcome::write_protected;
    return false;
  }
  Say(drive + ": " + FormatText(Result.DiskFormat) + ", image: " + FormatText(Image.Format));
  if (Context.Options.Format) {
    if (!FormatDisk(hasPercom)) {
      Result.Outcome = Stop == TWriteOutcome::completed ? TWriteOutcome::format_failed : Stop;
      return false;
    }
  } else {
    if (!ImageFits(Result.DiskFormat, Image)) {
      Say("The disk in " + drive + " is " + FormatText(Result.DiskFormat) + ", the image " +
          (Image.Format.Tracks != 0 ? FormatText(Image.Format)
                                    : std::to_string(Image.Counted) + " sectors of " +
                                          std::to_string(Image.SectorSize) + " bytes") +
          ": nothing written (--format formats the disk to the image's format).");
      Result.Outcome = TWriteOutcome::format_mismatch;
      return false;
    }
  }
  if (!ChooseSpeed(
          Drive, Context.Atari, Context.Speed, [this](const std::string& line) { Say(line); },
          true)) {
    Result.Outcome = TWriteOutcome::speed_refused;
    return false;
  }
  Result.Speed = Drive.Speed();
  High = Result.Speed.High();
  return true;
}

TWriteResult TWriteRun::Run() {
  View.KeepStatusRows();
  if (!Prepare()) {
    Drive.SetSpeed({});
    return Result;
  }
  Result.Total = Image.Complete;
  const uint8_t spt = static_cast<uint8_t>(std::min<uint16_t>(Drive.SectorsPerTrack(), 255));
  auto states = std::make_unique<TSectorStates>(static_cast<uint16_t>(Drive.Tracks() * spt));
  States = states.get();
  View.ShowMap(*States, spt, Drive.Tracks());
  Context.States = std::move(states);
  View.ShowSectorBuffer(Drive.BytesPerSector());
  if (Context.Speed.Mode != sio::TSpeedChoice::choose_standard) {
    Say(SpeedLine(Result.Speed.Divisor));
  }
  if (const std::string shortfall = Image.Shortfall(); !shortfall.empty()) Say(shortfall);

  const auto mark = [this](uint16_t n, bool good) {
    const bool empty = std::all_of(Sector, Sector + Length, [](uint8_t b) { return b == 0; });
    States->Set(n, !good ? sect_bad_status : empty ? sect_empty_status : sect_ok_status);
    View.Refresh();
  };
  const auto silent = [this] {
    SilentInARow = Silent ? SilentInARow + 1 : 0;
    if (SilentInARow >= kSilentSectors) Stop = TWriteOutcome::drive_silent;
  };
  int failedInARow = 0;
  uint16_t done = 0;
  for (uint16_t n = 1; n <= Result.Total && Stop == TWriteOutcome::completed; ++n) {
    View.Attempt(Progress(n, done, false));
    States->Set(n, sect_inuse_status);
    View.Refresh();
    const bool written = Write(n);
    // A sector the drive took before the stop is on the disk and counts.
    if (Stop != TWriteOutcome::completed && !written) {
      States->Set(n, sect_not_initialized_status);
      break;
    }
    ++done;
    if (written) {
      ++Result.Written;
    } else {
      Result.Failed.push_back(n);
    }
    mark(n, written);
    if (Stop != TWriteOutcome::completed) break;
    silent();
    failedInARow = written ? 0 : failedInARow + 1;
    if (failedInARow >= kFailedSectors && Stop == TWriteOutcome::completed) {
      Stop = TWriteOutcome::given_up;
    }
  }
  if (Context.Options.Verify && Stop == TWriteOutcome::completed) {
    // The map fills again as the sectors are read back.
    for (uint16_t n = 1; n <= Result.Total; ++n) {
      if (States->Get(n) != sect_bad_status) States->Set(n, sect_not_initialized_status);
    }
    View.Refresh();
    Say("Verifying " + std::to_string(Result.Written) + " sectors ...");
    done = 0;
    SilentInARow = 0;
    for (uint16_t n = 1; n <= Result.Total && Stop == TWriteOutcome::completed; ++n) {
      if (std::find(Result.Failed.begin(), Result.Failed.end(), n) != Result.Failed.end()) {
        ++done;
        continue;
      }
      View.Attempt(Progress(n, done, true));
      States->Set(n, sect_inuse_status);
      View.Refresh();
      const bool same = ReadBack(n);
      if (Stop != TWriteOutcome::completed) {
        States->Set(n, sect_not_initialized_status);
        break;
      }
      ++done;
      if (same) {
        ++Result.Verified;
      } else {
        Result.Mismatched.push_back(n);
      }
      mark(n, same);
      silent();
    }
  }
  TWriteProgress last = Progress(std::max<uint16_t>(Result.Total, 1), done, Context.Options.Verify);
  last.Finished = true;
  View.EndWriting(last);
  if (Stop != TWriteOutcome::interface_lost) Drive.SetSpeed({});
  View.NewLine();
  if (Stop != TWriteOutcome::completed) {
    const std::string what =
        Stop == TWriteOutcome::interrupted      ? "Interrupted"
        : Stop == TWriteOutcome::interface_lost ? "Interface lost"
        : Stop == TWriteOutcome::given_up
            ? std::to_string(kFailedSectors) + " writes in a row failed (is the disk formatted?)"
            : "No answer from the drive";
    Say(what + " after " + std::to_string(Result.Written) + " of " + std::to_string(Result.Total) +
        " sectors written: the disk is not a whole copy.");
    Result.Outcome = Stop;
    return Result;
  }
  Say(std::to_string(Result.Written) + " of " + std::to_string(Result.Total) +
      " sectors written, " + std::to_string(Result.Failed.size()) + " failed" +
      (Result.Failed.empty() ? "." : ": " + SectorList(Result.Failed) + "."));
  if (Context.Options.Verify) {
    Say(std::to_string(Result.Verified) + " sectors verified, " +
        std::to_string(Result.Mismatched.size()) + " differ" +
        (Result.Mismatched.empty() ? "." : ": " + SectorList(Result.Mismatched) + "."));
  }
  View.NewLine();
  Result.Outcome = TWriteOutcome::completed;
  return Result;
}

}  // namespace

std::string DriveName(uint8_t deviceId) {
  return "D" + std::to_string(deviceId - sio::DeviceD1 + 1);
}

bool IsWriteProtected(const sio::TTenfifty& drive) {
  return (drive.Status[0] & kWriteProtected) != 0;
}

bool AskDiskFormat(sio::TTenfifty& drive, sio::TDiskGeometry& format, bool& hasPercom) {
  hasPercom = false;
  if (!AskStatus(drive)) return false;
  for (int attempt = 0; attempt < kTries && !hasPercom; ++attempt) {
    if (attempt > 0) platform::Sleep(kRecoverSettle);
    hasPercom = drive.GetPercom();
    if (drive.Failure == sio::fail_refused || drive.Failure == sio::fail_lost) break;
  }
  // A drive without PERCOM has the format its status says; so has one whose block never came.
  if (!hasPercom) drive.DefaultFormat();
  format = sio::TDiskGeometry::Of(drive.Tracks(), drive.SectorsPerTrack(), drive.BytesPerSector());
  return true;
}

TWriteResult WriteDisk(TWriteContext& context, sio::TTenfifty& drive, const TImageData& image) {
  TWriteRun run(context, drive, image);
  return run.Run();
}

}  // namespace archive
