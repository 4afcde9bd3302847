#include "sim/VirtualDrive.h"

#include "sim/HostileDrive.h"

#include <cmath>
#include <utility>

namespace sim {
namespace {

constexpr size_t header_size = 16;

std::vector<uint8_t> DataFrame(std::span<const uint8_t> data, bool corrupt) {
  std::vector<uint8_t> frame(data.begin(), data.end());
  const uint8_t sum = Checksum(data);
  frame.push_back(corrupt ? static_cast<uint8_t>(sum + 1) : sum);
  return frame;
}

std::vector<uint8_t> Concat(uint8_t first, const std::vector<uint8_t>& rest) {
  std::vector<uint8_t> out;
  out.reserve(rest.size() + 1);
  out.push_back(first);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

TAnswer Refuse(std::string note) { return {{{TVirtualDrive::ack_delay, {'N'}}}, std::move(note)}; }

}  // namespace

uint8_t Checksum(std::span<const uint8_t> bytes) {
  unsigned sum = 0;
  for (uint8_t b : bytes) {
    sum += b;
    if (sum > 255) sum -= 255;
  }
  return static_cast<uint8_t>(sum);
}

bool TDiskImage::Parse(std::span<const uint8_t> atr, TDiskImage& image, std::string& error) {
  if (atr.size() < header_size) {
    error = "shorter than an ATR header";
    return false;
  }
  if (atr[0] != 0x96 || atr[1] != 0x02) {
    error = "no ATR signature";
    return false;
  }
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

uint16_t TDiskImage::SectorLength(uint16_t n) const { return (Size == 256 && n <= 3) ? 128 : Size; }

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

uint32_t TVirtualDrive::FlakyFailuresOf(uint16_t sector) const {
  const auto it = FlakyFailures.find(sector);
  return it == FlakyFailures.end() ? 1 : it->second;
}

TFault TVirtualDrive::FaultOf(uint16_t sector) const {
  const auto it = Faults.find(sector);
  return it == Faults.end() ? fault_none : it->second;
}

std::vector<uint8_t> TVirtualDrive::StatusBlock() const {
  uint8_t flags = 0x00;
  if (Disk.Density() == density_enhanced) flags = 0x80;
  if (Disk.Density() == density_double) flags = 0x20;
  // The controller's status comes inverted: its "not ready" bit 7 reads 0 with the door open.
  const uint8_t controller = Open ? static_cast<uint8_t>(LastController & 0x7F) : LastController;
  return {static_cast<uint8_t>(flags | LastFlags), controller, 0xE0, 0x00};
}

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

std::vector<uint8_t> TVirtualDrive::PercomBlock() const {
  const bool own = Percom.Given && !Percom.Fail;
  const uint16_t spt = own ? Percom.SectorsPerTrack : Disk.SectorsPerTrack();
  const uint16_t bps = own ? Percom.BytesPerSector : Disk.SectorSize();
  const uint8_t mfm = Disk.Density() == density_single ? 0x00 : 0x04;
  return {own ? Percom.Tracks : Disk.Tracks(),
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

bool Near(double rate, double target) { return std::fabs(rate - target) <= 0.03 * target; }

}  // namespace

bool TVirtualDrive::Hears(double rate) const {
  if (Near(rate, bit_rate)) return true;
  return DriveSpeed.Kind == sio::TSpeed::speed_ultra &&
         Near(rate, sio::PalPokeyBitRate(DriveSpeed.Divisor));
}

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
  TAnswer answer = AnswerFrame(frame, highSpeed);
  // As a 1050 does, the next status tells how the last read went: a refused command frame, or
  // an error of the floppy controller (a CRC error, its bit inverted).
  if ((frame[1] & 0x7F) == 'R' && !answer.Parts.empty()) {
    const std::vector<uint8_t>& first = answer.Parts.front().Bytes;
    const std::vector<uint8_t>* completion =
        answer.Parts.size() > 1 ? &answer.Parts[1].Bytes : nullptr;
    if (!first.empty() && first.front() == 'N') {
      LastFlags = 0x01;
      LastController = 0xFF;
    } else if (completion != nullptr && !completion->empty() && completion->front() == 'E') {
      LastFlags = 0x04;
      LastController = 0xF7;
    } else {
      LastFlags = 0x00;
      LastController = 0xFF;
    }
  }
  return answer;
}

TAnswer TVirtualDrive::AnswerFrame(std::span<const uint8_t> frame, bool highSpeed) {
  uint8_t command = frame[1];
  if ((command & 0x7F) == 'R' && DriveFaults.OffFrom != 0 &&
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
    command &= 0x7F;
  }
  if (command == 'S') {
    if (DriveFaults.Status.Fails(++StatusRequests)) return {{}, "status not answered"};
    return {{{ack_delay, {'A'}}, {complete_delay, Concat('C', DataFrame(StatusBlock(), false))}},
            Open ? "status, door open" : "status"};
  }
  if (Open) return Refuse("no disk in the drive");
  if (command == 'N') {
    if (DriveKind != drive_percom) return Refuse("PERCOM not supported");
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
  if (highSpeed && HighSpeedBad.count(n) != 0) {
    return {{{ack_delay, {'A'}}, {SectorTime(), Concat('E', DataFrame(Disk.Sector(n), true))}},
            which + " fails at high speed"};
  }
  const TFault fault = FaultOf(n);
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
