/*
 * Simulates a disk drive on the serial bus: it takes command and data frames and returns the bytes
 * to send back, split into parts with a delay before each. Answer passes a command frame to
 * AnswerFrame, unless a hostile drive is set and answers instead. Writes and set PERCOM are only
 * acknowledged there; they leave Pending set, and AnswerData finishes them when the data frame
 * comes. Outcomes go through Report and show up in the next status block. Advance separately
 * follows the frames and the clock to open the door and swap disks.
 */
#include "sim/VirtualDrive.h"

#include "sim/HostileDrive.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "archive/atr.h"

namespace sim {
namespace {

constexpr size_t header_size = 16;

uint16_t CountOf(TDensity density) { return density == density_enhanced ? 1040 : 720; }
uint16_t SizeOf(TDensity density) { return density == density_double ? 256 : 128; }
uint16_t SectorsPerTrackOf(TDensity density) { return density == density_enhanced ? 26 : 18; }
// The first three sectors of a double density disk hold 128 bytes, the other 717 hold 256: 384 +
// 183552 = 183936 bytes.
size_t DataBytesOf(TDensity density) {
  return density == density_double ? 3 * 128u + 717 * 256u : size_t{CountOf(density)} * 128;
}
const char* DensityText(TDensity density) {
  return density == density_enhanced ? "ED" : density == density_double ? "DD" : "SD";
}

// Appends the checksum to the data. A corrupt frame keeps its data and gets the sum plus one,
// which wraps from 255 to 0 and so differs from the right one in every case.
std::vector<uint8_t> DataFrame(std::span<const uint8_t> data, bool corrupt) {
  std::vector<uint8_t> frame(data.begin(), data.end());
  const uint8_t sum = Checksum(data);
  frame.push_back(corrupt ? static_cast<uint8_t>(sum + 1) : sum);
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

// A refusal is a single part holding 'N'. Answer recognises refusals by that first byte, so the
// shape must stay.
TAnswer Refuse(std::string note) { return {{{TVirtualDrive::ack_delay, {'N'}}}, std::move(note)}; }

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

// Accepts an ATR file only if its header agrees with the file's length and its size is exactly one
// of the three densities. The image is assigned at the very end, so a failure leaves the caller's
// image as it was.
bool TDiskImage::Parse(std::span<const uint8_t> atr, TDiskImage& image, std::string& error) {
  if (atr.size() < header_size) {
    error = "shorter than an ATR header";
    return false;
  }
  if (atr[0] != 0x96 || atr[1] != 0x02) {
    error = "no ATR signature";
    return false;
  }
  // The length counts 16-byte units, with the low 16 bits in bytes 2 and 3 and the high bits in
  // byte 6. A single density disk has 92160 / 16 = 5760 = $1680, stored as 80 16.
  const uint32_t paragraphs = atr[2] | (atr[3] << 8) | (atr[6] << 16);
  const uint32_t declared = paragraphs * 16;
  const uint16_t size = static_cast<uint16_t>(atr[4] | (atr[5] << 8));
  const size_t data = atr.size() - header_size;
  if (declared != data) {
    error = "header says " + std::to_string(declared) + " data bytes, the file holds " +
            std::to_string(data);
    return false;
  }
  TDiskImage result;
  result.Size = size;
  if (size == 128 && data == 720 * 128) {
    result.Dens = density_single;
    result.Count = 720;
  } else if (size == 128 && data == 1040 * 128) {
    result.Dens = density_enhanced;
    result.Count = 1040;
  } else if (size == 256 && data == 3 * 128 + 717 * 256) {
    result.Dens = density_double;
    result.Count = 720;
  } else {
    error = "not a single, enhanced or double density image (" + std::to_string(data) +
            " data bytes of " + std::to_string(size) + "-byte sectors)";
    return false;
  }
  result.Data.assign(atr.begin() + header_size, atr.end());
  image = std::move(result);
  return true;
}

TDiskImage TDiskImage::Zeroed(TDensity density) {
  TDiskImage image;
  image.Dens = density;
  image.Count = CountOf(density);
  image.Size = SizeOf(density);
  image.Data.assign(DataBytesOf(density), 0);
  return image;
}

std::vector<uint8_t> TDiskImage::AtrFile() const {
  // The program's own writer makes the header, so that the file is what a rescue would write.
  archive::TAtr atr(archive::TAtr::DensityGeometry(DensityText(Dens)));
  // Relies on the writer's image having room for the header and all of Data, which holds as long
  // as both sides agree on the geometry of the density.
  std::copy(Data.begin(), Data.end(), atr.Image.begin() + header_size);
  return atr.Image;
}

// Lets the const overload do the range check and the offset, then turns its position back into a
// writable view. The view points into Data, so it must not outlive a change of disk.
std::span<uint8_t> TDiskImage::Sector(uint16_t n) {
  const std::span<const uint8_t> sector = std::as_const(*this).Sector(n);
  if (sector.empty()) return {};
  const auto offset = static_cast<size_t>(sector.data() - Data.data());
  return std::span<uint8_t>(Data).subspan(offset, sector.size());
}

uint16_t TDiskImage::SectorLength(uint16_t n) const { return (Size == 256 && n <= 3) ? 128 : Size; }

// Sectors count from 1; 0 or a number past the end gives an empty span. With 256-byte sectors,
// sector 3 starts at 256, sector 4 at 384 and sector 5 at 640.
std::span<const uint8_t> TDiskImage::Sector(uint16_t n) const {
  if (n == 0 || n > Count) return {};
  size_t offset = 0;
  if (Size == 256) {
    offset = n <= 3 ? (n - 1) * 128u : 3 * 128u + (n - 4) * 256u;
  } else {
    offset = (n - 1) * size_t{128};
  }
  return std::span<const uint8_t>(Data).subspan(offset, SectorLength(n));
}

TVirtualDrive::TVirtualDrive(TDriveKind kind, TDiskImage image, std::map<uint16_t, TFault> faults)
    : DriveKind(kind), Disk(std::move(image)), Faults(std::move(faults)) {}

// A flaky sector without a count of its own fails once.
uint32_t TVirtualDrive::FlakyFailuresOf(uint16_t sector) const {
  const auto it = FlakyFailures.find(sector);
  return it == FlakyFailures.end() ? 1 : it->second;
}

TFault TVirtualDrive::FaultOf(uint16_t sector) const {
  const auto it = Faults.find(sector);
  return it == Faults.end() ? fault_none : it->second;
}

// The flag bits add up: an enhanced density disk, write-protected, after a failed read gives $80 +
// $08 + $04 = $8C.
std::vector<uint8_t> TVirtualDrive::StatusBlock() const {
  uint8_t flags = WriteFaults.Protected ? 0x08 : 0x00;
  if (SetDensity() == density_enhanced) flags |= 0x80;
  if (SetDensity() == density_double) flags |= 0x20;
  // The controller's status comes inverted: its "not ready" bit 7 reads 0 with the door open.
  const uint8_t controller = Open ? static_cast<uint8_t>(LastController & 0x7F) : LastController;
  return {static_cast<uint8_t>(flags | LastFlags), controller, 0xE0, 0x00};
}

// Switches disk changing on even when the list is empty: the door then opens after the disk is
// read through and stays open.
void TVirtualDrive::SetNextDisks(std::vector<TDiskImage> disks, double changeSeconds) {
  Changes = true;
  NextDisks = std::move(disks);
  ChangeSeconds = changeSeconds;
}

// Opens the door after the host has asked for the last sector and then sent two status commands in
// a row; another command between the two starts the count again. Asking is enough, the read need
// not succeed. Time is looked at only when a frame arrives: with the door opened at 10.0 and a
// change of 1.0 seconds, the first frame at 11.0 or later finds the new disk.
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
      // Flaky sectors start over on the new disk, since the fault lists themselves carry over.
      Reads.clear();
      // The new disk is read in its own density, whatever PERCOM the last one was set to.
      Configured = false;
      Pending = 0;
      LastFlags = 0x00;
      LastController = 0xFF;
    }
    return;
  }
  const bool status = command == 'S';
  if (command == 'R' && static_cast<uint16_t>(frame[2] | (frame[3] << 8)) == Disk.SectorCount()) {
    ReadThrough = true;
  }
  if (status && LastWasStatus && ReadThrough) {
    Open = true;
    OpenedAt = t;
  }
  LastWasStatus = status;
}

// Words go high byte first: 26 sectors per track is 00 1A, 256 bytes per sector is 01 00. The
// override replaces tracks, sectors and bytes, while the density flag still follows SetDensity.
std::vector<uint8_t> TVirtualDrive::PercomBlock() const {
  // A block the host set stands; else the one percom= gives, else the disk's.
  const bool own = !Configured && Percom.Given && !Percom.Fail;
  const TDensity density = SetDensity();
  const uint16_t spt = own ? Percom.SectorsPerTrack : SectorsPerTrackOf(density);
  const uint16_t bps = own ? Percom.BytesPerSector : SizeOf(density);
  const uint8_t mfm = density == density_single ? 0x00 : 0x04;
  return {own ? Percom.Tracks : uint8_t{40},
          0x01,
          static_cast<uint8_t>(spt >> 8),
          static_cast<uint8_t>(spt & 0xFF),
          0x00,
          mfm,
          static_cast<uint8_t>(bps >> 8),
          static_cast<uint8_t>(bps & 0xFF),
          0xFF,
          0x00,
          0x00,
          0x00};
}

namespace {

// Three percent either way: a target of 20000 accepts 19400 to 20600.
bool Near(double rate, double target) { return std::fabs(rate - target) <= 0.03 * target; }

}  // namespace

bool TVirtualDrive::Hears(double rate) const {
  if (Near(rate, bit_rate)) return true;
  return DriveSpeed.Kind == sio::TSpeed::speed_ultra &&
         Near(rate, sio::PalPokeyBitRate(DriveSpeed.Divisor));
}

// An XF551-style drive picks the rate from bit 7 of the command, an ultra drive from the rate the
// frame came at. The result is the drive's own exact rate, not the measured one.
double TVirtualDrive::AnswerRate(double frameRate, uint8_t command) const {
  if (DriveSpeed.Kind == sio::TSpeed::speed_xf551 && (command & 0x80) != 0) {
    return sio::PalPokeyBitRate(sio::Xf551Divisor);
  }
  if (DriveSpeed.Kind == sio::TSpeed::speed_ultra &&
      Near(frameRate, sio::PalPokeyBitRate(DriveSpeed.Divisor))) {
    return sio::PalPokeyBitRate(DriveSpeed.Divisor);
  }
  return bit_rate;
}

TAnswer TVirtualDrive::Answer(std::span<const uint8_t> frame, bool highSpeed) {
  if (Hostile != nullptr) return Hostile->Answer(frame);
  // The frame is answered before anything is reported, so a status command still shows the outcome
  // of the command before it. A read that gets no answer at all leaves the earlier outcome
  // standing.
  TAnswer answer = AnswerFrame(frame, highSpeed);
  // As a 1050 does, the next status tells how the last read went: a refused command frame, or
  // an error of the floppy controller (a CRC error, its bit inverted). A write's outcome is
  // known only once its data frame came (AnswerData).
  const uint8_t command = frame[1] & 0x7F;
  const bool refused = !answer.Parts.empty() && !answer.Parts.front().Bytes.empty() &&
                       answer.Parts.front().Bytes.front() == 'N';
  if (command == 'R' && !answer.Parts.empty()) {
    const std::vector<uint8_t>* completion =
        answer.Parts.size() > 1 ? &answer.Parts[1].Bytes : nullptr;
    if (refused) {
      Report(0x01, 0xFF);
    } else if (completion != nullptr && !completion->empty() && completion->front() == 'E') {
      Report(0x04, ReadErrorController);
    } else {
      Report(0x00, 0xFF);
    }
  } else if ((command == 'W' || command == 'P' || command == 'O') && refused) {
    Report(0x01, 0xFF);
  }
  return answer;
}

// Replaces the disk with a zeroed one of the given density. Protection is checked first, so a
// protected disk keeps its data. Sectors set to fail do not stop the format; they turn the
// completion into 'E' and are listed.
TAnswer TVirtualDrive::AnswerFormat(TDensity density) {
  // The answer lists the sectors that failed, in a frame of the new sector size, up to $FFFF.
  std::vector<uint8_t> list(SizeOf(density), 0xFF);
  const std::string what = std::string("format ") + DensityText(density);
  const double time = DriveSpeed.Kind == sio::TSpeed::speed_ultra
                          ? emulator_latency
                          : 40 * format_revolutions_per_track * revolution;
  if (WriteFaults.Protected) {
    Report(0x04, 0xBF);
    return {{{ack_delay, {'A'}}, {revolution, Concat('E', DataFrame(list, false))}},
            what + " refused: write-protected"};
  }
  Disk = TDiskImage::Zeroed(density);
  WriteFaults.Unformatted = false;
  DiskChanged = true;
  size_t at = 0;
  for (uint16_t n : WriteFaults.Bad) {
    // Numbers are stored low byte first, so 400 becomes 90 01. The size check keeps the last two
    // bytes at $FF as the end mark, leaving room for 63 sectors in a 128-byte list and 127 in a
    // 256-byte one.
    if (n > Disk.SectorCount() || at + 2 >= list.size()) continue;
    list[at++] = static_cast<uint8_t>(n & 0xFF);
    list[at++] = static_cast<uint8_t>(n >> 8);
  }
  const bool failed = at > 0;
  Report(failed ? 0x04 : 0x00, failed ? 0xEF : 0xFF);
  return {{{ack_delay, {'A'}}, {time, Concat(failed ? 'E' : 'C', DataFrame(list, false))}},
          what + (failed ? ", " + std::to_string(at / 2) + " bad sectors" : "")};
}

// Finishes the command that AnswerFrame left in Pending. Pending is cleared at once, so a data
// frame is taken once per command, and after a refusal the host must send the command again.
TAnswer TVirtualDrive::AnswerData(std::span<const uint8_t> frame, bool highSpeed) {
  const uint8_t command = Pending;
  Pending = 0;
  if (command == 0 || frame.empty()) return {{}, "data frame without a command"};
  const std::span<const uint8_t> data = frame.first(frame.size() - 1);
  if (Checksum(data) != frame.back()) {
    Report(0x02, 0xFF);
    return Refuse("data frame with a bad checksum");
  }
  if (command == 'O') {
    // A block that is not 12 bytes long yields zeros, which match no density. 40 tracks, 00 12 and
    // 01 00 mean 18 sectors of 256 bytes, double density; 26 sectors of 128 bytes mean enhanced.
    const uint16_t tracks = data.size() == 12 ? data[0] : 0;
    const uint16_t spt = data.size() == 12 ? static_cast<uint16_t>(data[2] << 8 | data[3]) : 0;
    const uint16_t bps = data.size() == 12 ? static_cast<uint16_t>(data[6] << 8 | data[7]) : 0;
    const bool oneSide = data.size() == 12 && data[4] == 0;
    for (TDensity density : {density_single, density_enhanced, density_double}) {
      if (tracks == 40 && oneSide && spt == SectorsPerTrackOf(density) && bps == SizeOf(density)) {
        Configured = true;
        ConfiguredDensity = density;
        Report(0x00, 0xFF);
        return {{{ack_delay, {'A'}}, {complete_delay, {'C'}}},
                std::string("PERCOM set to ") + DensityText(density)};
      }
    }
    Report(0x04, 0xFF);
    return {{{ack_delay, {'A'}}, {complete_delay, {'E'}}}, "PERCOM not of this drive"};
  }
  const uint16_t n = PendingSector;
  const std::string which = "write sector " + std::to_string(n);
  const std::span<uint8_t> sector = Disk.Sector(n);
  // The length must fit this very sector: on a double density disk, 256 bytes for sector 2 are
  // refused because that sector holds 128.
  if (sector.size() != data.size()) {
    Report(0x02, 0xFF);
    return Refuse(which + ": a data frame of another length");
  }
  // 'W' reads the sector back itself: one more turn of the disk.
  const double time =
      SectorTime() +
      (command == 'W' && DriveSpeed.Kind != sio::TSpeed::speed_ultra ? revolution : 0);
  if (WriteFaults.Protected) {
    Report(0x04, 0xBF);
    return {{{ack_delay, {'A'}}, {SectorTime(), {'E'}}}, which + " refused: write-protected"};
  }
  // These failures come before the copy, so the sector keeps its old contents.
  if (WriteFaults.Unformatted || WriteFaults.Bad.count(n) != 0 ||
      (highSpeed && HighSpeedBad.count(n) != 0)) {
    Report(0x04, 0xEF);
    return {{{ack_delay, {'A'}}, {time, {'E'}}},
            which + (WriteFaults.Unformatted ? " fails: not formatted" : " fails")};
  }
  std::copy(data.begin(), data.end(), sector.begin());
  // The first byte is stored inverted, $41 as $BE, yet the answer is still 'C', even for 'W'. Only
  // reading the sector back shows the damage.
  const bool corrupt = WriteFaults.Corrupt.count(n) != 0;
  if (corrupt) sector[0] = static_cast<uint8_t>(~sector[0]);
  DiskChanged = true;
  Report(0x00, 0xFF);
  return {{{ack_delay, {'A'}}, {time, {'C'}}}, which + (corrupt ? ", one byte stored wrong" : "")};
}

// The order of the checks matters: a drive that is off answers nothing, the speed query and status
// work with the door open, and all that follows needs a disk. The frame must hold the command and
// both sector bytes.
TAnswer TVirtualDrive::AnswerFrame(std::span<const uint8_t> frame, bool highSpeed) {
  // A data frame still owed for an earlier command never comes now.
  Pending = 0;
  uint8_t command = frame[1];
  // Asking for a sector at or above the limit switches the drive off for later commands too. With
  // a limit of 100, sector 99 is still served and 100 is not.
  if (IsSectorCommand(command) && DriveFaults.OffFrom != 0 &&
      static_cast<uint16_t>(frame[2] | (frame[3] << 8)) >= DriveFaults.OffFrom) {
    Off = true;
  }
  if (Off) return {{}, "the drive is off"};
  if (command == 0x3F) {
    if (Garbage) {
      return {{{ack_delay, {'A'}}, {complete_delay, {'C', 0x08, 0x77}}},
              "high speed answered with a broken frame"};
    }
    if (DriveSpeed.Kind != sio::TSpeed::speed_ultra) return Refuse("high speed not supported");
    const std::vector<uint8_t> divisor = {static_cast<uint8_t>(DriveSpeed.Divisor)};
    return {{{ack_delay, {'A'}}, {complete_delay, Concat('C', DataFrame(divisor, false))}},
            "high speed divisor " + std::to_string(DriveSpeed.Divisor)};
  }
  if ((command & 0x80) != 0) {
    // Bit 7 asks for an answer at divisor 16: only an XF551-style drive knows it.
    if (DriveSpeed.Kind != sio::TSpeed::speed_xf551) return Refuse("unknown command");
    // $D2 becomes $52, a plain 'R'. AnswerRate looks at the bit in the command it is given, so
    // that must be the unstripped one.
    command &= 0x7F;
  }
  if (command == 'S') {
    // Each request that gets this far is counted, whether it is answered or not, and the count
    // decides which ones fail.
    if (DriveFaults.Status.Fails(++StatusRequests)) return {{}, "status not answered"};
    return {{{ack_delay, {'A'}}, {complete_delay, Concat('C', DataFrame(StatusBlock(), false))}},
            Open ? "status, door open" : "status"};
  }
  if (Open) return Refuse("no disk in the drive");
  if (command == 'W' || command == 'P') {
    const uint16_t n = static_cast<uint16_t>(frame[2] | (frame[3] << 8));
    if (n == 0 || n > Disk.SectorCount()) {
      return Refuse("write sector " + std::to_string(n) + " not on the disk");
    }
    Pending = command;
    PendingSector = n;
    TAnswer answer{{{ack_delay, {'A'}}}, "write sector " + std::to_string(n)};
    // Tells the caller how many bytes to expect, checksum included: on a double density disk 129
    // for sector 3 and 257 for sector 4. Protection and bad sectors show only once that data has
    // come.
    answer.DataBytes = Disk.SectorLength(n) + 1u;
    return answer;
  }
  if (command == 'O') {
    if (DriveKind != drive_percom) return Refuse("set PERCOM not supported");
    Pending = command;
    TAnswer answer{{{ack_delay, {'A'}}}, "set PERCOM"};
    answer.DataBytes = 13;
    return answer;
  }
  if (command == '!')
    return AnswerFormat(DriveKind == drive_percom ? SetDensity() : density_single);
  if (command == '"') return AnswerFormat(density_enhanced);
  if (command == 'N') {
    if (DriveKind != drive_percom) return Refuse("PERCOM not supported");
    // The counter stands first so that it moves on every request, even when the override makes
    // PERCOM fail anyway.
    if (DriveFaults.Percom.Fails(++PercomRequests) || (Percom.Given && Percom.Fail)) {
      return {{{ack_delay, {'A'}}, {complete_delay, Concat('E', DataFrame(PercomBlock(), true))}},
              "PERCOM fails"};
    }
    return {{{ack_delay, {'A'}}, {complete_delay, Concat('C', DataFrame(PercomBlock(), false))}},
            "PERCOM"};
  }
  if (command != 'R') return Refuse("unknown command");

  const uint16_t n = static_cast<uint16_t>(frame[2] | (frame[3] << 8));
  const std::string which = "sector " + std::to_string(n);
  if (n == 0 || n > Disk.SectorCount()) return Refuse(which + " not on the disk");
  // Set anew on each read, so that the code for a missing record does not linger into a later read
  // error.
  ReadErrorController = 0xF7;
  if (WriteFaults.Unformatted) {
    // Nothing on the disk to find: the controller reports the record missing.
    ReadErrorController = 0xEF;
    return {{{ack_delay, {'A'}}, {revolution, Concat('E', DataFrame(Disk.Sector(n), true))}},
            which + " not found: not formatted"};
  }
  // Stands before the read count, so a failure at high speed does not use up one of a flaky
  // sector's failures.
  if (highSpeed && HighSpeedBad.count(n) != 0) {
    return {{{ack_delay, {'A'}}, {SectorTime(), Concat('E', DataFrame(Disk.Sector(n), true))}},
            which + " fails at high speed"};
  }
  const TFault fault = FaultOf(n);
  // Holds the number of earlier reads of a faulty sector. With two failures set for a flaky one,
  // reads 0 and 1 fail and the third, counted as 2, leaves the switch for the good answer below.
  const uint32_t reads = fault == fault_none ? 0 : Reads[n]++;
  switch (fault) {
    case fault_silent:
      return {{}, which + " silent"};
    case fault_nak:
      return Refuse(which + " refused");
    case fault_short: {
      // Half the sector, with a checksum of its own: a drive that takes the disk for another
      // density.
      const std::span<const uint8_t> data = Disk.Sector(n);
      // For a 128-byte sector this sends 64 bytes under 'C' with a matching checksum, so only the
      // length gives it away.
      return {{{ack_delay, {'A'}},
               {SectorTime(), Concat('C', DataFrame(data.first(data.size() / 2), false))}},
              which + " short"};
    }
    case fault_bad:
    case fault_flaky:
      if (fault == fault_bad || reads < FlakyFailuresOf(n)) {
        return {{{ack_delay, {'A'}}, {SectorTime(), Concat('E', DataFrame(Disk.Sector(n), true))}},
                which + " fails"};
      }
      break;
    case fault_none:
      break;
  }
  return {{{ack_delay, {'A'}}, {SectorTime(), Concat('C', DataFrame(Disk.Sector(n), false))}},
          which};
}

}  // namespace sim
