#include "sim/HostileDrive.h"

#include <algorithm>
#include <utility>

namespace sim {
namespace {

constexpr double kMs = 0.001;

}  // namespace

THostileDrive::THostileDrive(TEntropy entropy) : Entropy(std::move(entropy)) {}

uint8_t THostileDrive::Next() {
  if (Dry) return 0;
  const std::optional<uint8_t> value = Entropy();
  if (!value) {
    Dry = true;
    return 0;
  }
  return *value;
}

uint32_t THostileDrive::Below(uint32_t bound) {
  const uint32_t wide = static_cast<uint32_t>(Next()) << 8 | Next();
  return bound == 0 ? 0 : wide % bound;
}

std::vector<uint8_t> THostileDrive::Bytes(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (uint8_t& b : bytes) b = Next();
  return bytes;
}

TAnswer THostileDrive::Reply(std::vector<uint8_t> head, const std::vector<uint8_t>& data,
                             bool goodSum, std::string note) {
  std::vector<uint8_t> bytes = std::move(head);
  bytes.insert(bytes.end(), data.begin(), data.end());
  if (!data.empty()) {
    const uint8_t sum = Checksum(data);
    bytes.push_back(goodSum ? sum : static_cast<uint8_t>(sum + 1 + Below(254)));
  }
  // Bytes after the frame, now and then.
  if (Below(10) == 0) {
    const std::vector<uint8_t> extra = Bytes(1 + Below(20));
    bytes.insert(bytes.end(), extra.begin(), extra.end());
  }
  // Split into up to three stretches, each after a delay that is sometimes past the host's
  // acknowledge timeout.
  TAnswer answer;
  answer.Note = std::move(note);
  size_t at = 0;
  const uint32_t parts = 1 + Below(3);
  for (uint32_t part = 0; part < parts && at < bytes.size(); ++part) {
    const size_t left = bytes.size() - at;
    const size_t take = part + 1 == parts ? left : 1 + Below(static_cast<uint32_t>(left));
    const double delay = (Below(4) == 0 ? 40 + Below(50) : 1 + Below(5)) * kMs;
    answer.Parts.push_back(
        {delay, std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                     bytes.begin() + static_cast<std::ptrdiff_t>(at + take))});
    at += take;
  }
  return answer;
}

TAnswer THostileDrive::Answer(std::span<const uint8_t> frame) {
  TAnswer answer = MakeAnswer(frame);
  if (frame[1] == 'R') {
    std::vector<uint8_t> bytes;
    for (const TAnswerPart& part : answer.Parts) {
      bytes.insert(bytes.end(), part.Bytes.begin(), part.Bytes.end());
    }
    Sent[static_cast<uint16_t>(frame[2] | (frame[3] << 8))].push_back(std::move(bytes));
  }
  return answer;
}

TAnswer THostileDrive::MakeAnswer(std::span<const uint8_t> frame) {
  ++Count;
  if (Dry) return {{}, "hostile: dry"};
  const uint8_t command = frame[1];
  const uint32_t roll = Below(100);
  if (roll < 12) return {{}, "hostile: silent"};
  if (roll < 20)
    return Reply({Below(3) == 0 ? Next() : uint8_t{'N'}}, {}, true, "hostile: refused");
  if (roll < 25) return Reply({'A'}, {}, true, "hostile: acknowledged, no more");
  if (roll < 30) return Reply({'A', Next()}, {}, true, "hostile: odd completion");
  if (roll < 35) return Reply({'A', 'C'}, Bytes(300 + Below(1500)), false, "hostile: flood");

  const uint8_t complete = Below(4) == 0 ? uint8_t{'E'} : uint8_t{'C'};
  const bool goodSum = Below(8) != 0;
  if (command == 'S') {
    std::vector<uint8_t> status = Bytes(4);
    if (goodSum) Format = (status[0] & 0x20) != 0 ? sio::kDoubleDensity : sio::kSingleDensity;
    return Reply({'A', complete}, status, goodSum, "hostile: status");
  }
  if (command == 'N') {
    // Mostly a small geometry, so that a run reads a few dozen sectors; now and then anything.
    std::vector<uint8_t> block = Bytes(12);
    if (Below(5) != 0) {
      block[0] = static_cast<uint8_t>(1 + Below(3));
      block[2] = 0;
      block[3] = static_cast<uint8_t>(1 + Below(26));
      block[6] = Below(2) == 0 ? 0x01 : 0x00;
      block[7] = block[6] == 0x01 ? 0x00 : 0x80;
    }
    if (goodSum && complete == 'C') {
      Format =
          sio::OneSideOf(sio::UnpackPercom(std::span<const uint8_t, sio::kPercomBytes>(block)));
    }
    return Reply({'A', complete}, block, goodSum, "hostile: PERCOM");
  }
  if (command == 'W' || command == 'P' || command == 'O') {
    // The data frame's acknowledge and the completion come when they like, whatever the host
    // sends after the first byte.
    const uint8_t dataAck = Below(6) == 0 ? Next() : uint8_t{'A'};
    return Reply({'A', dataAck, complete}, {}, true, "hostile: write");
  }
  if (command == '!' || command == '"') {
    // A list of bad sectors of any length; now and then all $FF, a format without bad sectors.
    const size_t length = Below(4) == 0 ? Below(300) : (Below(2) == 0 ? 128 : 256);
    std::vector<uint8_t> list = Bytes(length);
    if (Below(3) == 0) std::fill(list.begin(), list.end(), uint8_t{0xFF});
    return Reply({'A', complete}, list, goodSum, "hostile: format");
  }
  if (command != 'R') return Reply({'N'}, {}, true, "hostile: unknown command");

  const uint16_t n = static_cast<uint16_t>(frame[2] | (frame[3] << 8));
  const size_t length = Below(5) == 0 ? Below(300) : Format.SectorLength(n);
  const std::vector<uint8_t> data = Bytes(length);
  return Reply({'A', complete}, data, goodSum, "hostile: sector " + std::to_string(n));
}

}  // namespace sim
