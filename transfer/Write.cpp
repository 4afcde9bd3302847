// Writing an image back to a disk, sector by sector, with one recovery and one more try for
// every sector that fails, and reading it back when asked.
#include "transfer/Write.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "platform/System.h"
#include "sio/Atari.h"
#include "sio/Tenfifty.h"
#include "transfer/Rescue.h"
#include "transfer/SectorLoop.h"
#include "transfer/Speed.h"

namespace transfer {
namespace {

using archive::sect_bad_status;
using archive::sect_empty_status;
using archive::sect_inuse_status;
using archive::sect_not_initialized_status;
using archive::sect_ok_status;

// Writes in a row that failed before the rest is given up: the disk takes none (it is not
// formatted, or not for this drive), and each costs a recovery.
constexpr int kFailedSectors = 8;
// A drive or a disk that fails a share of its writes is given up too, once enough sectors
// were tried to tell: after kJudgedAfter sectors, more than one in kFailedShare failed.
constexpr uint16_t kJudgedAfter = 40;
constexpr size_t kFailedShare = 4;
// The status's first byte: the disk's write-protect tab.
constexpr uint8_t kWriteProtected = 0x08;
// A list of sectors in a line stops after this many.
constexpr size_t kListedSectors = 12;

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

TWriteOutcome OutcomeOf(TStop stop) {
  switch (stop) {
    case stop_interrupted:
      return write_interrupted;
    case stop_interface_lost:
      return write_interface_lost;
    case stop_drive_silent:
      return write_drive_silent;
    case stop_given_up:
      return write_given_up;
    case stop_none:
      break;
  }
  return write_completed;
}

class TWriteRun {
 public:
  TWriteRun(TWriteContext& context, sio::TTenfifty& drive, const archive::TImageData& image)
      : Context(context),
        Events(context.Events),
        Drive(drive),
        Image(image),
        Loop(context.App, context.Atari, drive, context.Events) {}

  TWriteResult Run();

 private:
  // Status, write protection, the disk's format (formatted when asked); false with the outcome.
  bool Prepare();
  bool FormatDisk(bool hasPercom);
  // Every sector of the image written, in order.
  void WriteAll();
  // Every sector written read back and compared.
  void VerifyAll();
  // The lines of the end.
  void Finish();
  // Sector n's bytes as the drive takes them, in Sector.
  void Load(uint16_t n);
  // Writes sector n, with the recovery and one more try after a failure.
  bool WriteSector(uint16_t n);
  // Reads sector n back, with the recovery and one more try; true when it equals the image.
  bool ReadBack(uint16_t n);
  // The recovery after a failed sector n: the status, another sector read.
  void Recover(uint16_t n);
  // Messages processed; false once the writing has to stop.
  bool Check(const sio::TAnswer& last);
  // The sector's state on the map once it is done: bad, empty or good.
  void Mark(uint16_t n, bool good);
  TProgress Progress(uint16_t n, uint16_t done, bool verifying) const;
  void Say(const std::string& line) { Events.Print(line, true); }

  TWriteContext& Context;
  TTransferEvents& Events;
  sio::TTenfifty& Drive;
  const archive::TImageData& Image;
  TSectorLoop Loop;
  TWriteResult Result;
  archive::TSectorStates* States = nullptr;
  TStop Stop = stop_none;
  uint8_t Sector[kMaxSectorSize] = {};
  uint16_t Length = 0;
  uint16_t Done = 0;
  bool High = false;
  bool Silent = false;
  std::minstd_rand Random{
      static_cast<std::minstd_rand::result_type>(platform::Now().time_since_epoch().count())};
};

bool TWriteRun::Check(const sio::TAnswer& last) {
  if (const TStop stop = Loop.Check(last); stop != stop_none) Stop = stop;
  return Stop == stop_none;
}

TProgress TWriteRun::Progress(uint16_t n, uint16_t done, bool verifying) const {
  TProgress p = TSectorLoop::At(verifying ? phase_verify : phase_write, n, Drive.Geometry());
  p.Total = Result.Total;
  p.Done = done;
  p.Bad = static_cast<uint16_t>(verifying ? Result.Mismatched.size() : Result.Failed.size());
  p.HighSpeed = High;
  return p;
}

void TWriteRun::Load(uint16_t n) {
  // The drive takes SectorBytes(n) bytes; a sector the file holds longer (full-length boot
  // sectors of a 256-byte image) gives its first ones, and nothing is ever read past it.
  const std::span<const uint8_t> data = Image.Sector(n);
  Length = static_cast<uint16_t>(std::min<uint32_t>(Drive.SectorBytes(n), kMaxSectorSize));
  std::memset(Sector, 0, sizeof Sector);
  std::memcpy(Sector, data.data(), std::min<size_t>(data.size(), Length));
}

void TWriteRun::Recover(uint16_t n) {
  std::uniform_int_distribution<int> other{1, std::max<int>(Result.Total, 1)};
  const sio::TAnswer status = Loop.Recover(n, static_cast<uint16_t>(other(Random)), false);
  Silent = Silent && status.Failure == sio::fail_no_answer;
}

bool TWriteRun::WriteSector(uint16_t n) {
  Load(n);
  Events.SectorBytes(std::span<const uint8_t>(Sector, Length));
  sio::TAnswer answer = Drive.WriteSector(n, Sector, true);
  Silent = answer.Failure == sio::fail_no_answer;
  if (!Check(answer) || answer) return static_cast<bool>(answer);
  Recover(n);
  // The second try goes at the standard speed, which every drive takes.
  if (High) Drive.SetSpeed({});
  answer = Drive.WriteSector(n, Sector, true);
  Silent = Silent && answer.Failure == sio::fail_no_answer;
  if (High) Drive.SetSpeed(Result.Speed);
  if (!Check(answer)) return static_cast<bool>(answer);
  if (!answer) {
    Say("Write failed: sector " + std::to_string(n) + " (" + sio::FailureText(answer.Failure) +
        ")");
  }
  return static_cast<bool>(answer);
}

bool TWriteRun::ReadBack(uint16_t n) {
  Load(n);
  const auto readWell = [](const sio::TAnswer& answer) {
    return answer && answer.Completion == sio::ack_complete;
  };
  sio::TAnswer answer = Drive.ReadSector(n);
  Silent = answer.Failure == sio::fail_no_answer;
  if (!Check(answer)) return false;
  if (!readWell(answer)) {
    Recover(n);
    if (High) Drive.SetSpeed({});
    answer = Drive.ReadSector(n);
    Silent = Silent && answer.Failure == sio::fail_no_answer;
    if (High) Drive.SetSpeed(Result.Speed);
    if (!Check(answer)) return false;
  }
  if (!readWell(answer)) {
    Say("Verify: sector " + std::to_string(n) + " cannot be read back (" +
        (answer ? std::string("ERROR") : std::string(sio::FailureText(answer.Failure))) + ")");
    return false;
  }
  Events.SectorBytes(Drive.BusBytes().first(Length));
  const auto* differs = std::mismatch(Sector, Sector + Length, answer.Data.begin()).first;
  if (differs == Sector + Length) return true;
  Say("Verify: sector " + std::to_string(n) + " differs from byte " +
      std::to_string(differs - Sector) + " on");
  return false;
}

bool TWriteRun::FormatDisk(bool hasPercom) {
  const std::string density(sio::DensityName(Image.Format));
  if (density.empty()) {
    Say("Can't format to " + std::to_string(Image.Counted) + " sectors of " +
        std::to_string(Image.SectorSize) + " bytes: only SD, ED, DD and QD. Nothing written.");
    return false;
  }
  bool enhanced = false;
  if (hasPercom) {
    // The drive's own block, with the image's geometry in it.
    const sio::TAnswer set = Drive.SetPercom(sio::PercomOf(Image.Format, Drive.Percom));
    if (!set) {
      // A drive that takes no PERCOM block still formats SD, and a 1050's ED.
      if (set.Failure != sio::fail_refused || density == "DD" || density == "QD") {
        Say("The drive refused the format " + density + " (" + sio::FailureText(set.Failure) +
            "). Nothing written.");
        return false;
      }
      hasPercom = false;
    }
  }
  if (!hasPercom) {
    if (density == "DD" || density == "QD") {
      Say("The drive has no PERCOM: it cannot format " + density + ". Nothing written.");
      return false;
    }
    enhanced = density == "ED";
  }
  Say("Formatting " + archive::FormatText(Image.Format) + " ...");
  const sio::TAnswer formatted = Drive.Format(enhanced, [this] {
    Context.App.ProcessMessages();
    return !Context.App.Terminated();
  });
  if (Context.App.Terminated()) {
    // The drive formats to the end once it took the command: what the disk held is gone.
    Stop = stop_interrupted;
    Result.FormatInterrupted = true;
    Say("Interrupted while formatting: the drive formats the disk all the same, what it held "
        "is gone; no sector of the image written.");
    return false;
  }
  if (const std::vector<uint16_t> bad = sio::TTenfifty::BadSectorsOf(formatted); !bad.empty()) {
    Say("The format found " + std::to_string(bad.size()) +
        (bad.size() == 1 ? " bad sector: " : " bad sectors: ") + SectorList(bad) +
        ". Nothing written.");
    return false;
  }
  if (!formatted) {
    Say(std::string(formatted.Failure == sio::fail_refused ? "The drive refused to format the disk"
                                                           : "The format failed") +
        " (" + sio::FailureText(formatted.Failure) + "). Nothing written.");
    return false;
  }
  Result.Formatted = true;
  // The disk as the drive sees it now must be the image's format.
  sio::TDiskGeometry now;
  bool percom = false;
  if (!AskDiskFormat(Drive, now, percom) || !now.SameFormat(Image.Format)) {
    Say("After the format the drive reports " + archive::FormatText(now) + ", not " +
        archive::FormatText(Image.Format) + ". Nothing written.");
    return false;
  }
  return true;
}

bool TWriteRun::Prepare() {
  const std::string drive = DriveName(Drive.DeviceId);
  bool hasPercom = false;
  if (!AskDiskFormat(Drive, Result.DiskFormat, hasPercom)) {
    Say("The drive does not answer its status request: nothing written.");
    Result.Outcome = Loop.Lost() ? write_interface_lost : write_no_drive;
    return false;
  }
  if (IsWriteProtected(Drive)) {
    Say("The disk in " + drive + " is write-protected: nothing written.");
    Result.Outcome = write_protected;
    return false;
  }
  Say(drive + ": " + archive::FormatText(Result.DiskFormat) +
      ", image: " + archive::FormatText(Image.Format));
  if (Context.Options.Format) {
    if (!FormatDisk(hasPercom)) {
      Result.Outcome = Stop == stop_none ? write_format_failed : OutcomeOf(Stop);
      return false;
    }
  } else if (!archive::ImageFits(Result.DiskFormat, Image)) {
    Say("The disk in " + drive + " is " + archive::FormatText(Result.DiskFormat) + ", the image " +
        (Image.Format.Tracks != 0 ? archive::FormatText(Image.Format)
                                  : std::to_string(Image.Counted) + " sectors of " +
                                        std::to_string(Image.SectorSize) + " bytes") +
        ": nothing written (--format formats the disk to the image's format).");
    Result.Outcome = write_format_mismatch;
    return false;
  }
  if (!ChooseSpeed(
          Drive, Context.Atari, Context.Speed, [this](const std::string& line) { Say(line); },
          true)) {
    Result.Outcome = write_speed_refused;
    return false;
  }
  Result.Speed = Drive.Speed();
  High = Result.Speed.High();
  return true;
}

void TWriteRun::Mark(uint16_t n, bool good) {
  const bool empty = std::all_of(Sector, Sector + Length, [](uint8_t b) { return b == 0; });
  States->Set(n, !good ? sect_bad_status : empty ? sect_empty_status : sect_ok_status);
  Events.MapChanged();
}

void TWriteRun::WriteAll() {
  int failedInARow = 0;
  uint16_t silentFrom = 0;  // the first of the sectors in a row the drive did not answer
  for (uint16_t n = 1; n <= Result.Total && Stop == stop_none; ++n) {
    Events.Attempt(Progress(n, Done, false));
    States->Set(n, sect_inuse_status);
    Events.MapChanged();
    const bool written = WriteSector(n);
    // A sector the drive took before the stop is on the disk and counts.
    if (Stop != stop_none && !written) {
      States->Set(n, sect_not_initialized_status);
      Result.StoppedAt = n;
      break;
    }
    // A tab that appears mid-disk (the disk swapped, the notch covered) ends the writing here:
    // the recovery's status says so.
    if (!written && IsWriteProtected(Drive)) {
      States->Set(n, sect_not_initialized_status);
      Result.ProtectedAt = n;
      Result.StoppedAt = n;
      break;
    }
    ++Done;
    if (written) {
      ++Result.Written;
    } else {
      Result.Failed.push_back(n);
    }
    Mark(n, written);
    silentFrom = !Silent ? 0 : silentFrom != 0 ? silentFrom : n;
    if (Stop == stop_none && Loop.CountSilent(Silent)) {
      // The sectors the drive never answered were not written, not failed: the writing stopped
      // at the first of them.
      Stop = stop_drive_silent;
      std::erase_if(Result.Failed, [silentFrom](uint16_t k) { return k >= silentFrom; });
      for (uint16_t k = silentFrom; k <= n; ++k) States->Set(k, sect_not_initialized_status);
      Events.MapChanged();
      Done = static_cast<uint16_t>(silentFrom - 1);
      Result.StoppedAt = silentFrom;
      break;
    }
    failedInARow = written ? 0 : failedInARow + 1;
    if (failedInARow >= kFailedSectors && Stop == stop_none) Stop = stop_given_up;
    if (Stop == stop_none && Done >= kJudgedAfter && Result.Failed.size() * kFailedShare > Done) {
      Stop = stop_given_up;
      Result.TooManyFailed = true;
    }
    if (Stop != stop_none) {
      if (n < Result.Total) Result.StoppedAt = static_cast<uint16_t>(n + 1);
      break;
    }
  }
}

void TWriteRun::VerifyAll() {
  // The map fills again as the sectors are read back.
  for (uint16_t n = 1; n <= Result.Total; ++n) {
    if (States->Get(n) != sect_bad_status) States->Set(n, sect_not_initialized_status);
  }
  Events.MapChanged();
  Say("Verifying " + std::to_string(Result.Written) + " sectors ...");
  Done = 0;
  Loop.CountSilent(false);
  for (uint16_t n = 1; n <= Result.Total && Stop == stop_none; ++n) {
    if (std::find(Result.Failed.begin(), Result.Failed.end(), n) != Result.Failed.end()) {
      ++Done;
      continue;
    }
    Events.Attempt(Progress(n, Done, true));
    States->Set(n, sect_inuse_status);
    Events.MapChanged();
    const bool same = ReadBack(n);
    if (Stop != stop_none) {
      States->Set(n, sect_not_initialized_status);
      Result.StoppedAt = n;
      Result.StoppedVerifying = true;
      break;
    }
    ++Done;
    if (same) {
      ++Result.Verified;
    } else {
      Result.Mismatched.push_back(n);
    }
    Mark(n, same);
    if (Loop.CountSilent(Silent)) {
      Stop = stop_drive_silent;
      if (n < Result.Total) Result.StoppedAt = static_cast<uint16_t>(n + 1);
      Result.StoppedVerifying = true;
    }
  }
}

void TWriteRun::Finish() {
  TProgress last = Progress(std::max<uint16_t>(Result.Total, 1), Done, Context.Options.Verify);
  last.Finished = true;
  Events.End(last);
  if (Stop != stop_interface_lost) Drive.SetSpeed({});
  Events.NewLine();
  const std::string failed = Result.Failed.empty() ? "" : ", failed: " + SectorList(Result.Failed);
  if (Result.ProtectedAt != 0) {
    Say("The disk in " + DriveName(Drive.DeviceId) + " is write-protected from sector " +
        std::to_string(Result.ProtectedAt) + " on: " + std::to_string(Result.Written) + " of " +
        std::to_string(Result.Total) + " sectors written" + failed +
        "; the disk is not a whole copy.");
    Result.Outcome = write_protected;
    return;
  }
  if (Stop != stop_none && Result.StoppedVerifying) {
    // Every sector was written: the copy is as whole as the writes said, only not checked.
    const std::string what = Stop == stop_interrupted      ? "Interrupted"
                             : Stop == stop_interface_lost ? "Interface lost"
                                                           : "No answer from the drive";
    Say(what + " while verifying: " + std::to_string(Result.Written) + " of " +
        std::to_string(Result.Total) + " sectors written" + failed + ", " +
        std::to_string(Result.Verified) + " verified" +
        (Result.Mismatched.empty() ? "" : ", differ: " + SectorList(Result.Mismatched)) +
        (Result.StoppedAt != 0
             ? "; from sector " + std::to_string(Result.StoppedAt) + " on not read back."
             : "."));
    Result.Outcome = OutcomeOf(Stop);
    return;
  }
  if (Stop != stop_none) {
    const std::string what =
        Stop == stop_interrupted      ? "Interrupted"
        : Stop == stop_interface_lost ? "Interface lost"
        : Result.TooManyFailed
            ? std::to_string(Result.Failed.size()) + " of " + std::to_string(Done) +
                  " writes failed (the drive or the disk is failing)"
        : Stop == stop_given_up
            ? std::to_string(kFailedSectors) + " writes in a row failed (is the disk formatted?)"
            : "No answer from the drive";
    Say(what + " after " + std::to_string(Result.Written) + " of " + std::to_string(Result.Total) +
        " sectors written" + failed +
        (Result.StoppedAt != 0 ? "; sectors " + std::to_string(Result.StoppedAt) + " to " +
                                     std::to_string(Result.Total) + " not written"
                               : "") +
        ": the disk is not a whole copy.");
    Result.Outcome = OutcomeOf(Stop);
    return;
  }
  Say(std::to_string(Result.Written) + " of " + std::to_string(Result.Total) +
      " sectors written, " + std::to_string(Result.Failed.size()) + " failed" +
      (Result.Failed.empty() ? "." : ": " + SectorList(Result.Failed) + "."));
  if (Context.Options.Verify) {
    Say(std::to_string(Result.Verified) + " sectors verified, " +
        std::to_string(Result.Mismatched.size()) + " differ" +
        (Result.Mismatched.empty() ? "." : ": " + SectorList(Result.Mismatched) + "."));
  }
  Events.NewLine();
  Result.Outcome = write_completed;
}

TWriteResult TWriteRun::Run() {
  if (!Prepare()) {
    Drive.SetSpeed({});
    return Result;
  }
  Result.Total = Image.Complete;
  const sio::TDiskGeometry geometry = Drive.Geometry();
  auto states = std::make_unique<archive::TSectorStates>(static_cast<uint16_t>(geometry.Total()));
  States = states.get();
  Events.ShowMap(*States, geometry);
  Context.States = std::move(states);
  if (Context.Speed.Mode != sio::TSpeedChoice::choose_standard) {
    Say(SpeedLine(Result.Speed.Divisor));
  }
  if (const std::string shortfall = Image.Shortfall(); !shortfall.empty()) Say(shortfall);
  WriteAll();
  if (Context.Options.Verify && Stop == stop_none && Result.ProtectedAt == 0) VerifyAll();
  Finish();
  return Result;
}

}  // namespace

std::string DriveName(uint8_t deviceId) {
  return "D" + std::to_string(deviceId - sio::kDeviceD1 + 1);
}

bool IsWriteProtected(const sio::TTenfifty& drive) {
  return (drive.Status[0] & kWriteProtected) != 0;
}

bool AskDiskFormat(sio::TTenfifty& drive, sio::TDiskGeometry& format, bool& hasPercom) {
  hasPercom = false;
  if (!AskStatus(drive)) return false;
  hasPercom = AskFormat(drive) == format_percom;
  format = drive.Geometry();
  return true;
}

TWriteResult Write(TWriteContext& context, sio::TTenfifty& drive,
                   const archive::TImageData& image) {
  TWriteRun run(context, drive, image);
  return run.Run();
}

}  // namespace transfer
