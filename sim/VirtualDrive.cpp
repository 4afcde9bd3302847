#include "sim/VirtualDrive.h"

#include "archive/Atx.h"
#include "sim/HostileDrive.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace sim {
namespace {

// The status's first byte.
constexpr uint8_t kBadCommandFrame = 0x01;
constexpr uint8_t kBadDataFrame = 0x02;
constexpr uint8_t kFailed = 0x04;
constexpr uint8_t kWriteProtected = 0x08;
constexpr uint8_t kDoubleDensity = 0x20;
constexpr uint8_t kEnhancedDensity = 0x80;
// Its second, the floppy controller's status as the 1050 sends it, inverted: all bits set after
// a good operation, the bit of the error clear after a failed one.
constexpr uint8_t kControllerGood = 0xFF;
constexpr uint8_t kCrcError = 0xF7;
constexpr uint8_t kRecordNotFound = 0xEF;
constexpr uint8_t kControllerProtected = 0xBF;
constexpr uint8_t kNotReady = 0x80;
// Its first byte's "motor on".
constexpr uint8_t kMotorOn = 0x10;
// Its third: the format timeout of the 810 and the 1050, and the XF551's.
constexpr uint8_t kFormatTimeout = 0xE0;
constexpr uint8_t kXf551FormatTimeout = 0xFE;

// The speed query ('?'): an ultra-speed drive answers its POKEY divisor.
constexpr uint8_t kSpeedQuery = 0x3F;
// Bit 7 of the command asks an XF551-style drive for its answer at divisor 16.
constexpr uint8_t kXf551Bit = 0x80;

// The PERCOM block's step rate and drive-specific bytes of the drives modelled.
constexpr sio::TPercom kPercomBase = {0, 0x01, 0, 0, 0, 0, {0xFF, 0x00, 0x00, 0x00}};

// data and its checksum, as a data frame goes on the bus.
std::vector<uint8_t> Frame(std::span<const uint8_t> data) {
  std::vector<uint8_t> frame(data.begin(), data.end());
  frame.push_back(Checksum(data));
  return frame;
}

// A data frame whose checksum is one off.
std::vector<uint8_t> BrokenFrame(std::span<const uint8_t> data) {
  std::vector<uint8_t> frame = Frame(data);
  frame.back() = static_cast<uint8_t>(frame.back() + 1);
  return frame;
}

// Puts the completion byte, 'C' or 'E', in front of a finished data frame; the frame's checksum
// does not cover it.
std::vector<uint8_t> Concat(uint8_t first, const std::vector<uint8_t>& rest) {
  std::vector<uint8_t> out;
  out.reserve(rest.size() + 1);
  out.push_back(first);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

uint16_t AuxOf(std::span<const uint8_t> frame) {
  return static_cast<uint16_t>(frame[2] | (frame[3] << 8));
}

bool Refused(const TAnswer& answer) {
  return !answer.Parts.empty() && !answer.Parts.front().Bytes.empty() &&
         answer.Parts.front().Bytes.front() == 'N';
}

// The four formats a disk image of ours can hold.
constexpr const sio::TDiskGeometry* kStandardFormats[] = {
    &sio::kSingleDensity, &sio::kEnhancedDensity, &sio::kDoubleDensity, &sio::kQuadDensity};

bool IsFormatCommand(uint8_t command) { return command == '!' || command == '"'; }

std::string NameOf(const sio::TDiskGeometry& geometry) {
  return std::string(sio::DensityName(geometry));
}

}  // namespace

// Adds with the carry brought back in: 200 + 100 = 300 becomes 45. The sum is at most 255 before
// each step and at most 510 after it, so one subtraction is enough. No bytes give 0.
uint8_t Checksum(std::span<const uint8_t> bytes) {
  unsigned sum = 0;
  for (uint8_t b : bytes) {
    sum += b;
    if (sum > 255) sum -= 255;
  }
  return static_cast<uint8_t>(sum);
}

const TDriveTimings& TimingsOf(const sio::TSpeed& speed) {
  switch (speed.Kind) {
    case sio::TSpeed::speed_ultra:
      return kEmulatorTimings;
    case sio::TSpeed::speed_standard:
    case sio::TSpeed::speed_xf551:
      break;
  }
  return k1050Timings;
}

bool TDiskImage::Parse(std::span<const uint8_t> atr, TDiskImage& image, std::string& error) {
  if (archive::LooksLikeAtx(atr)) {
    auto tracks = std::make_shared<archive::TAtxImage>();
    if (!archive::ReadAtx(atr, *tracks, error)) return false;
    image = Zeroed(tracks->Geometry());
    const uint16_t spt = image.Shape.SectorsPerTrack;
    for (uint16_t n = 1; n <= image.SectorCount(); ++n) {
      const archive::TAtxTrack* track = tracks->Track(static_cast<uint8_t>((n - 1) / spt));
      if (track == nullptr) continue;
      const archive::TAtxSector* best = nullptr;
      for (const archive::TAtxSector& copy : track->Sectors) {
        if (copy.Number != (n - 1) % spt + 1 || copy.Data.empty()) continue;
        if (best == nullptr || (best->Status != 0 && copy.Status == 0)) best = &copy;
      }
      if (best == nullptr) continue;
      const std::span<uint8_t> place = image.Sector(n);
      std::copy_n(best->Data.begin(), std::min(place.size(), best->Data.size()), place.begin());
    }
    image.Tracks = std::move(tracks);
    return true;
  }
  if (atr.size() < sio::kAtrHeaderBytes) {
    error = "shorter than an ATR header";
    return false;
  }
  const sio::TAtrHeader header = sio::ReadAtrHeader(atr);
  if (!header.Valid()) {
    error = "no ATR signature";
    return false;
  }
  const size_t data = atr.size() - sio::kAtrHeaderBytes;
  if (header.DataBytes != data) {
    error = "header says " + std::to_string(header.DataBytes) + " data bytes, the file holds " +
            std::to_string(data);
    return false;
  }
  for (const sio::TDiskGeometry* geometry : kStandardFormats) {
    if (header.SectorSize == geometry->SectorSize && data == geometry->DataBytes()) {
      image.Shape = *geometry;
      image.Data.assign(atr.begin() + sio::kAtrHeaderBytes, atr.end());
      return true;
    }
  }
  error = "not a single, enhanced, double or quad density image (" + std::to_string(data) +
          " data bytes of " + std::to_string(header.SectorSize) + "-byte sectors)";
  return false;
}

TDiskImage TDiskImage::Zeroed(const sio::TDiskGeometry& geometry) {
  TDiskImage image;
  image.Shape = geometry;
  image.Data.assign(geometry.DataBytes(), 0);
  return image;
}

std::vector<uint8_t> TDiskImage::AtrFile() const {
  const auto header = sio::AtrHeader(Shape.SectorSize, Data.size());
  std::vector<uint8_t> file(header.size() + Data.size());
  std::copy(header.begin(), header.end(), file.begin());
  std::copy(Data.begin(), Data.end(), file.begin() + static_cast<std::ptrdiff_t>(header.size()));
  return file;
}

// Lets the const overload do the range check and the offset, then turns its position back into a
// writable view. The view points into Data, so it must not outlive a change of disk.
std::span<uint8_t> TDiskImage::Sector(uint16_t n) {
  const std::span<const uint8_t> sector = std::as_const(*this).Sector(n);
  if (sector.empty()) return {};
  const auto offset = static_cast<size_t>(sector.data() - Data.data());
  return std::span<uint8_t>(Data).subspan(offset, sector.size());
}

std::span<const uint8_t> TDiskImage::Sector(uint16_t n) const {
  if (n == 0 || n > SectorCount()) return {};
  return std::span<const uint8_t>(Data).subspan(Shape.Offset(n), Shape.SectorLength(n));
}

TVirtualDrive::TVirtualDrive(TDriveKind kind, TDiskImage image, std::map<uint16_t, TFault> faults)
    : DriveKind(kind), Disk(std::move(image)), Faults(std::move(faults)) {
  if (kind == drive_xf551) DriveSpeed = {sio::TSpeed::speed_xf551, sio::kXf551Divisor};
}

void TVirtualDrive::SetPaced(bool paced) {
  Mechanics.reset();
  if (paced && Timings().EmulatorLatency == 0) {
    Mechanics.emplace(DriveKind == drive_xf551 ? kXf551Mechanics : k1050Mechanics);
  }
}

// A flaky sector without a count of its own fails once.
uint32_t TVirtualDrive::FlakyFailuresOf(uint16_t sector) const {
  const auto it = FlakyFailures.find(sector);
  return it == FlakyFailures.end() ? 1 : it->second;
}

TFault TVirtualDrive::FaultOf(uint16_t sector) const {
  const auto it = Faults.find(sector);
  return it == Faults.end() ? fault_none : it->second;
}

std::vector<uint8_t> TVirtualDrive::StatusBlock() const {
  uint8_t flags = WriteProtected() ? kWriteProtected : 0x00;
  if (!ReportsSingle && SetGeometry().SameFormat(sio::kEnhancedDensity)) flags |= kEnhancedDensity;
  if (!ReportsSingle && SetGeometry().SectorSize == 256) flags |= kDoubleDensity;
  if (Mechanics && Mechanics->MotorOn(Now)) flags |= kMotorOn;
  // The controller's status comes inverted: its "not ready" bit 7 reads 0 with the door open.
  const uint8_t controller =
      Open ? static_cast<uint8_t>(LastController & ~kNotReady) : LastController;
  const uint8_t timeout = DriveKind == drive_xf551 ? kXf551FormatTimeout : kFormatTimeout;
  return {static_cast<uint8_t>(flags | LastFlags), controller, timeout, 0x00};
}

std::vector<uint8_t> TVirtualDrive::PercomBlock() const {
  // A block the host set stands; else the one percom= gives, else the disk's. The recording
  // method is the disk's either way.
  sio::TPercom block = sio::PercomOf(SetGeometry(), kPercomBase);
  if (!Configured && Percom.Given && !Percom.Fail) {
    block.Tracks = Percom.Tracks;
    block.SectorsPerTrack = Percom.SectorsPerTrack;
    block.BytesPerSector = Percom.BytesPerSector;
  }
  if (PercomOneSide) block.Sides = 0;
  const auto bytes = sio::PackPercom(block);
  return {bytes.begin(), bytes.end()};
}

// Switches disk changing on even when the list is empty: the door then opens after the disk is
// read through and stays open.
void TVirtualDrive::SetNextDisks(std::vector<TDiskImage> disks, double changeSeconds) {
  Changes = true;
  NextDisks = std::move(disks);
  ChangeSeconds = changeSeconds;
}

void TVirtualDrive::Advance(std::span<const uint8_t> frame, double t) {
  if (!Changes || frame.size() < 4) return;
  const uint8_t command = frame[1] & 0x7F;
  if (Open) {
    if (!NextDisks.empty() && t >= OpenedAt + ChangeSeconds) {
      Disk = std::move(NextDisks.front());
      NextDisks.erase(NextDisks.begin());
      Open = false;
      ReadThrough = false;
      LastWasStatus = false;
      Reads.clear();
      WeakOffsets.clear();
      LastWeak.clear();
      // The new disk is read in its own density, whatever PERCOM the last one was set to.
      Configured = false;
      Pending = 0;
      Report(0x00, kControllerGood);
    }
    return;
  }
  const bool status = command == 'S';
  if (command == 'R' && AuxOf(frame) == Disk.SectorCount()) ReadThrough = true;
  if (status && LastWasStatus && ReadThrough) {
    Open = true;
    OpenedAt = t;
  }
  LastWasStatus = status;
}

namespace {

// Three percent either way: a target of 20000 accepts 19400 to 20600.
bool Near(double rate, double target) { return std::fabs(rate - target) <= 0.03 * target; }

}  // namespace

bool TVirtualDrive::Hears(double rate) const {
  // An XF551 takes every command frame at the standard speed, bit 7 set or not.
  if (Near(rate, kBitRate)) return true;
  return DriveSpeed.Kind == sio::TSpeed::speed_ultra &&
         Near(rate, sio::PalPokeyBitRate(DriveSpeed.Divisor));
}

double TVirtualDrive::AnswerRate(double frameRate) const {
  // An XF551 acknowledges at the standard speed; what follows its 'A' sets its own rate.
  if (DriveSpeed.Kind == sio::TSpeed::speed_ultra &&
      Near(frameRate, sio::PalPokeyBitRate(DriveSpeed.Divisor))) {
    return sio::PalPokeyBitRate(DriveSpeed.Divisor);
  }
  return kBitRate;
}

// ---- the answer ladder ----

TAnswer TVirtualDrive::Nak(std::string note) const {
  return {{{Timings().Ack, {'N'}}}, std::move(note)};
}

TAnswer TVirtualDrive::Ack(std::string note, uint32_t dataBytes) const {
  TAnswer answer{{{Timings().Ack, {'A'}}}, std::move(note)};
  answer.DataBytes = dataBytes;
  return answer;
}

TAnswer TVirtualDrive::Complete(double delay, std::string note,
                                const std::vector<uint8_t>& frame) const {
  return {{{Timings().Ack, {'A'}}, {delay, Concat('C', frame)}}, std::move(note)};
}

TAnswer TVirtualDrive::Error(double delay, std::string note,
                             const std::vector<uint8_t>& frame) const {
  return {{{Timings().Ack, {'A'}}, {delay, Concat('E', frame)}}, std::move(note)};
}

// ---- command frames ----

TAnswer TVirtualDrive::Answer(std::span<const uint8_t> frame, double t, bool highSpeed) {
  if (Hostile != nullptr) return Hostile->Answer(frame);
  Now = t;
  WorkStart = t + Timings().Ack + 10.0 / kBitRate;
  TAnswer answer = AnswerFrame(frame, highSpeed);
  // As a 1050 does, the next status tells that a read, write or set-PERCOM frame was refused.
  // (How a read went its handler reports; a write's outcome is known once its data frame came.)
  const uint8_t command = frame[1] & 0x7F;
  if (Refused(answer) && (IsSectorCommand(command) || command == 'O')) {
    Report(kBadCommandFrame, kControllerGood);
  }
  return answer;
}

TAnswer TVirtualDrive::AnswerFrame(std::span<const uint8_t> frame, bool highSpeed) {
  struct THandler {
    uint8_t Command;
    TAnswer (TVirtualDrive::*Answer)(const TRequest&);
    bool NeedsDisk;  // refused while the door is open
    bool Xf551;      // an XF551-style drive answers it with bit 7 set too
  };
  static constexpr THandler kHandlers[] = {
      {'S', &TVirtualDrive::AnswerStatus, false, true},
      {kSpeedQuery, &TVirtualDrive::AnswerSpeedQuery, false, false},
      {'N', &TVirtualDrive::AnswerReadPercom, true, true},
      {'O', &TVirtualDrive::AnswerSetPercom, true, true},
      {'R', &TVirtualDrive::AnswerRead, true, true},
      {'W', &TVirtualDrive::AnswerWrite, true, true},
      {'P', &TVirtualDrive::AnswerWrite, true, true},
      {'!', &TVirtualDrive::AnswerFormat, true, true},
      {'"', &TVirtualDrive::AnswerFormatEnhanced, true, true},
  };
  // A data frame still owed for an earlier command never comes now.
  Pending = 0;
  uint8_t command = frame[1];
  // Switched off on the way through the disk: a sector asked for that is not on it (a question
  // whether there is more) does not count.
  if (IsSectorCommand(command) && DriveFaults.OffFrom != 0 && AuxOf(frame) >= DriveFaults.OffFrom &&
      AuxOf(frame) <= Disk.SectorCount()) {
    Off = true;
  }
  if (Off) return {{}, "the drive is off"};
  const bool xf551 = (command & kXf551Bit) != 0;
  if (xf551) {
    if (DriveSpeed.Kind != sio::TSpeed::speed_xf551) return Nak("unknown command");
    command &= ~kXf551Bit;
  }
  const THandler* handler = nullptr;
  for (const THandler& h : kHandlers) {
    if (h.Command == command && (h.Xf551 || !xf551)) handler = &h;
  }
  if (Open && (handler == nullptr || handler->NeedsDisk)) return Nak("no disk in the drive");
  if (handler == nullptr) return Nak("unknown command");
  // The XF551 takes the frame and acknowledges it at the standard speed; after its 'A' it
  // answers at divisor 16 (and takes a write's data frame so), but for a format's answers.
  const bool fast = xf551 && !IsFormatCommand(command);
  TAnswer answer = (this->*handler->Answer)({command, AuxOf(frame), highSpeed || fast});
  if (fast && !Refused(answer)) {
    for (size_t i = 1; i < answer.Parts.size(); ++i) answer.Parts[i].Rate = kXf551Rate;
    if (answer.DataBytes != 0) answer.DataRate = kXf551Rate;
  }
  return answer;
}

TAnswer TVirtualDrive::AnswerStatus(const TRequest& /*request*/) {
  if (DriveFaults.Status.Fails(++StatusRequests)) return {{}, "status not answered"};
  return Complete(Timings().Complete, Open ? "status, door open" : "status", Frame(StatusBlock()));
}

TAnswer TVirtualDrive::AnswerSpeedQuery(const TRequest& /*request*/) {
  // One byte, 0x08, with a checksum that is not its own.
  if (Garbage) {
    return Complete(Timings().Complete, "high speed answered with a broken frame", {0x08, 0x77});
  }
  if (DriveSpeed.Kind != sio::TSpeed::speed_ultra) return Nak("high speed not supported");
  const std::vector<uint8_t> divisor = {static_cast<uint8_t>(DriveSpeed.Divisor)};
  return Complete(Timings().Complete, "high speed divisor " + std::to_string(DriveSpeed.Divisor),
                  Frame(divisor));
}

TAnswer TVirtualDrive::AnswerReadPercom(const TRequest& /*request*/) {
  // A stock 1050 knows no PERCOM block.
  if (!HasPercom()) return Nak("PERCOM not supported");
  if (DriveFaults.Percom.Fails(++PercomRequests) || (Percom.Given && Percom.Fail)) {
    return Error(Timings().Complete, "PERCOM fails", BrokenFrame(PercomBlock()));
  }
  return Complete(Timings().Complete, "PERCOM", Frame(PercomBlock()));
}

TAnswer TVirtualDrive::AnswerSetPercom(const TRequest& request) {
  if (!HasPercom()) return Nak("set PERCOM not supported");
  Pending = request.Command;
  return Ack("set PERCOM", sio::kPercomBytes + 1);
}

TAnswer TVirtualDrive::AnswerRead(const TRequest& request) {
  const uint16_t n = request.Sector;
  const std::string which = "sector " + std::to_string(n);
  if (!OnDisk(n)) return Nak(which + " not on the disk");
  if (WriteFaults.Unformatted) {
    // Nothing on the disk to find: the controller reports the record missing.
    return DiskError(BufferBytes(Disk.SectorLength(n)), NotFoundDelay(n), kRecordNotFound,
                     which + " not found: not formatted");
  }
  if (request.HighSpeed && HighSpeedBad.count(n) != 0) {
    return ReadError(n, ReadDelay(n), kCrcError, which + " fails at high speed");
  }
  const TFault fault = FaultOf(n);
  const uint32_t reads = fault == fault_none ? 0 : Reads[n]++;
  const auto limit = FailingReads.find(n);
  const bool fails = limit == FailingReads.end() || reads < limit->second;
  const std::span<const uint8_t> data = Disk.Sector(n);
  switch (fault) {
    case fault_silent:
      return {{}, which + " silent"};
    case fault_nak:
      return Nak(which + " refused");
    case fault_short:
      // Half the sector, with a checksum of its own: a drive that takes the disk for another
      // density.
      Report(0x00, kControllerGood);
      Fill(data);
      return Complete(ReadDelay(n), which + " short", Frame(data.first(data.size() / 2)));
    case fault_bad:
    case fault_flaky:
      if (fault == fault_bad || reads < FlakyFailuresOf(n)) {
        return ReadError(n, ReadDelay(n), kCrcError, which + " fails");
      }
      break;
    case fault_crc:
      if (!fails) break;
      return DiskError({data.begin(), data.end()}, ReadDelay(n), kCrcError, which + ": CRC error");
    case fault_rnf:
      if (!fails) break;
      return DiskError(BufferBytes(Disk.SectorLength(n)), NotFoundDelay(n), kRecordNotFound,
                       which + " not found");
    case fault_weak:
      if (!fails) break;
      return DiskError(WeakBytes(n), ReadDelay(n), kCrcError, which + " weak");
    case fault_none:
      break;
  }
  if (Disk.Atx() != nullptr && Mechanics) return AnswerAtxRead(n, which);
  Report(0x00, kControllerGood);
  Fill(data);
  return Complete(ReadDelay(n), which, Frame(data));
}

TAnswer TVirtualDrive::AnswerAtxRead(uint16_t n, const std::string& which) {
  const sio::TDiskGeometry& shape = Disk.Geometry();
  const auto track = static_cast<uint8_t>((n - 1) / shape.SectorsPerTrack);
  const auto number = static_cast<uint8_t>((n - 1) % shape.SectorsPerTrack + 1);
  const double turn = Mechanics->Mechanics().Revolution;
  // The file's positions are where each copy's header comes round after the index, in 8 us
  // units of the 1050's turn.
  std::vector<const archive::TAtxSector*> copies;
  std::vector<double> angles;
  if (const archive::TAtxTrack* held = Disk.Atx()->Track(track)) {
    for (const archive::TAtxSector& copy : held->Sectors) {
      if (copy.Number != number) continue;
      copies.push_back(&copy);
      angles.push_back(std::fmod(copy.Position * turn / archive::kAtxTurn, turn));
    }
  }
  const uint16_t length = Disk.SectorLength(n);
  if (copies.empty()) {
    // No header of that number on the track: the drive's own retries, then 'E'.
    return DiskError(BufferBytes(length), Until(Mechanics->MissOn(WorkStart, track)),
                     kRecordNotFound, which + " not on its track");
  }
  // With several headers of one number the controller takes the first that comes under the
  // head once it is on the track: which copy a read gets depends on where the disk is.
  const TMechanism::TMeeting met = Mechanics->ReadFirstOf(
      WorkStart, track, angles, Mechanics->Mechanics().LayoutOf(shape).SectorTime);
  const archive::TAtxSector& copy = *copies[met.Copy];
  std::string note = which;
  if (copies.size() > 1) {
    note += ", copy " + std::to_string(met.Copy + 1) + " of " + std::to_string(copies.size());
  }
  if ((copy.Status & archive::kAtxMissing) != 0) {
    // A header without its data mark: record not found, after the drive's own retries.
    return DiskError(BufferBytes(length), Until(Mechanics->MissOn(WorkStart, track)),
                     kRecordNotFound, note + " without data");
  }
  std::vector<uint8_t> bytes(length, 0);
  std::copy_n(copy.Data.begin(), std::min<size_t>(length, copy.Data.size()), bytes.begin());
  if (copy.WeakOffset && *copy.WeakOffset < bytes.size()) {
    // Weak bits read differently on every pass from where they start to the sector's end.
    for (size_t i = *copy.WeakOffset; i < bytes.size(); ++i) {
      bytes[i] = static_cast<uint8_t>(Random());
    }
    std::vector<uint8_t>& last = LastWeak[n];
    if (bytes == last) bytes.back() = static_cast<uint8_t>(bytes.back() ^ 0x01);
    last = bytes;
  }
  const double delay = Until(met.Done);
  // The controller's status bits as the file records them; the 1050 answers 'E' for any of
  // them and sends the byte inverted in its status (an estimate for a deleted mark, which no
  // published description of the 1050's firmware covers).
  const auto bits = static_cast<uint8_t>(
      copy.Status & (archive::kAtxLostData | archive::kAtxCrcError | archive::kAtxDeleted));
  if (bits == 0) {
    Report(0x00, kControllerGood);
    Fill(bytes);
    return Complete(delay, note, Frame(bytes));
  }
  return DiskError(bytes, delay, static_cast<uint8_t>(kControllerGood ^ bits),
                   note + ((bits & archive::kAtxCrcError) != 0 ? ": CRC error" : ": status error"));
}

TAnswer TVirtualDrive::ReadError(uint16_t n, double delay, uint8_t controller, std::string note) {
  // The drive read the sector; its frame is broken on the way.
  Report(kFailed, controller);
  Fill(Disk.Sector(n));
  return Error(delay, std::move(note), BrokenFrame(Disk.Sector(n)));
}

TAnswer TVirtualDrive::DiskError(const std::vector<uint8_t>& bytes, double delay,
                                 uint8_t controller, std::string note) {
  // After 'E' the drive still sends its whole buffer, with the checksum of what it sends.
  Report(kFailed, controller);
  Fill(bytes);
  return Error(delay, std::move(note), Frame(bytes));
}

std::vector<uint8_t> TVirtualDrive::WeakBytes(uint16_t n) {
  const std::span<const uint8_t> data = Disk.Sector(n);
  std::vector<uint8_t> bytes(data.begin(), data.end());
  if (bytes.empty()) return bytes;
  // Somewhere in the sector's middle half the bits turn weak, to its end.
  auto [at, fresh] = WeakOffsets.emplace(n, 0);
  if (fresh) at->second = static_cast<uint16_t>(bytes.size() / 4 + Random() % (bytes.size() / 2));
  for (size_t i = at->second; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(Random());
  // No two reads in a row agree.
  std::vector<uint8_t>& last = LastWeak[n];
  if (bytes == last) bytes.back() = static_cast<uint8_t>(bytes.back() ^ 0x01);
  last = bytes;
  return bytes;
}

std::vector<uint8_t> TVirtualDrive::BufferBytes(uint16_t length) const {
  std::vector<uint8_t> bytes(length, 0);
  std::copy_n(Buffer.begin(), std::min<size_t>(length, Buffer.size()), bytes.begin());
  return bytes;
}

void TVirtualDrive::Fill(std::span<const uint8_t> bytes) {
  std::copy_n(bytes.begin(), std::min(bytes.size(), Buffer.size()), Buffer.begin());
}

double TVirtualDrive::ReadDelay(uint16_t n) {
  return Mechanics ? Until(Mechanics->Read(WorkStart, Disk.Geometry(), n)) : SectorTime();
}

double TVirtualDrive::NotFoundDelay(uint16_t n) {
  return Mechanics ? Until(Mechanics->Miss(WorkStart, Disk.Geometry(), n))
                   : Timings().NotFoundTime();
}

double TVirtualDrive::WriteDelay(uint16_t n, bool verify) {
  if (Mechanics) return Until(Mechanics->Write(WorkStart, Disk.Geometry(), n, verify));
  return SectorTime() + (verify ? Timings().VerifyTime() : 0);
}

double TVirtualDrive::FormatDelay(const sio::TDiskGeometry& geometry) {
  // Every track of every side.
  const auto tracks = static_cast<uint8_t>(geometry.Tracks * geometry.Sides);
  if (Mechanics) {
    return Until(Mechanics->Format(WorkStart, geometry.Tracks, tracks * Timings().FormatTrack));
  }
  return Timings().FormatTime(tracks);
}

TAnswer TVirtualDrive::AnswerWrite(const TRequest& request) {
  const uint16_t n = request.Sector;
  const std::string which = "write sector " + std::to_string(n);
  if (!OnDisk(n)) return Nak(which + " not on the disk");
  Pending = request.Command;
  PendingSector = n;
  return Ack(which, Disk.SectorLength(n) + 1u);
}

TAnswer TVirtualDrive::AnswerFormat(const TRequest& /*request*/) {
  // A PERCOM drive formats in the format it is set to; a 1050's '!' is single density.
  return FormatTo(HasPercom() ? SetGeometry() : sio::kSingleDensity);
}

TAnswer TVirtualDrive::AnswerFormatEnhanced(const TRequest& /*request*/) {
  return FormatTo(sio::kEnhancedDensity);
}

TAnswer TVirtualDrive::FormatTo(const sio::TDiskGeometry& geometry) {
  // The answer lists the sectors that failed, in a frame of the new sector size, up to $FFFF.
  std::vector<uint8_t> list(geometry.SectorSize, 0xFF);
  const std::string what = "format " + NameOf(geometry);
  if (WriteProtected()) {
    Report(kFailed, kControllerProtected);
    return Error(Timings().Revolution, what + " refused: write-protected", Frame(list));
  }
  Disk = TDiskImage::Zeroed(geometry);
  WriteFaults.Unformatted = false;
  DiskChanged = true;
  size_t at = 0;
  for (uint16_t n : WriteFaults.Bad) {
    if (n > Disk.SectorCount() || at + 2 >= list.size()) continue;
    list[at++] = static_cast<uint8_t>(n & 0xFF);
    list[at++] = static_cast<uint8_t>(n >> 8);
  }
  const double time = FormatDelay(geometry);
  if (at == 0) {
    Report(0x00, kControllerGood);
    return Complete(time, what, Frame(list));
  }
  Report(kFailed, kRecordNotFound);
  return Error(time, what + ", " + std::to_string(at / 2) + " bad sectors", Frame(list));
}

// ---- data frames ----

TAnswer TVirtualDrive::AnswerData(std::span<const uint8_t> frame, double t, bool highSpeed) {
  Now = t;
  const bool xf551 = highSpeed && DriveSpeed.Kind == sio::TSpeed::speed_xf551;
  WorkStart = t + Timings().Ack + 10.0 / (xf551 ? kXf551Rate : kBitRate);
  const uint8_t command = Pending;
  Pending = 0;
  if (command == 0 || frame.empty()) return {{}, "data frame without a command"};
  const std::span<const uint8_t> data = frame.first(frame.size() - 1);
  if (Checksum(data) != frame.back()) {
    Report(kBadDataFrame, kControllerGood);
    return Nak("data frame with a bad checksum");
  }
  return command == 'O' ? TakePercom(data) : TakeSector(command, data, highSpeed);
}

TAnswer TVirtualDrive::TakePercom(std::span<const uint8_t> block) {
  // The drive takes a block of one of its own formats, of one side or two, the density byte aside.
  if (block.size() == sio::kPercomBytes) {
    const sio::TPercom asked = sio::UnpackPercom(block.first<sio::kPercomBytes>());
    const sio::TDiskGeometry geometry = sio::GeometryOf(asked);
    for (const sio::TDiskGeometry* format : kStandardFormats) {
      if (asked.Sides <= 1 && geometry.SameFormat(*format)) {
        Configured = true;
        ConfiguredGeometry = *format;
        Report(0x00, kControllerGood);
        return Complete(Timings().Complete, "PERCOM set to " + NameOf(*format));
      }
    }
  }
  Report(kFailed, kControllerGood);
  return Error(Timings().Complete, "PERCOM not of this drive");
}

TAnswer TVirtualDrive::TakeSector(uint8_t command, std::span<const uint8_t> data, bool highSpeed) {
  const uint16_t n = PendingSector;
  const std::string which = "write sector " + std::to_string(n);
  const std::span<uint8_t> sector = Disk.Sector(n);
  if (sector.size() != data.size()) {
    Report(kBadDataFrame, kControllerGood);
    return Nak(which + ": a data frame of another length");
  }
  if (WriteFaults.ProtectFrom != 0 && n == WriteFaults.ProtectFrom) WriteFaults.Protected = true;
  if (WriteProtected()) {
    Report(kFailed, kControllerProtected);
    return Error(SectorTime(), which + " refused: write-protected");
  }
  Fill(data);
  if (WriteFaults.Unformatted || WriteFaults.Bad.count(n) != 0 ||
      (highSpeed && HighSpeedBad.count(n) != 0)) {
    // The controller does not find the sector's header: the drive's retries, then 'E'.
    Report(kFailed, kRecordNotFound);
    return Error(NotFoundDelay(n),
                 which + (WriteFaults.Unformatted ? " fails: not formatted" : " fails"));
  }
  const double time = WriteDelay(n, command == 'W');
  std::copy(data.begin(), data.end(), sector.begin());
  const bool corrupt = WriteFaults.Corrupt.count(n) != 0;
  if (corrupt) sector[0] = static_cast<uint8_t>(~sector[0]);
  DiskChanged = true;
  Report(0x00, kControllerGood);
  return Complete(time, which + (corrupt ? ", one byte stored wrong" : ""));
}

}  // namespace sim
