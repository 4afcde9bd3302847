#pragma once
// THostileDrive: a drive whose every answer is made up from a stream of random numbers: silence,
// refusals, wrong acknowledge and completion bytes, data frames of the right and the wrong
// length, with right and wrong checksums, floods, answers split across reads and late, and bytes
// after a frame; writes and formats are answered at once, before the host's data frame. For tests
// that the program never takes a made-up answer for a disk's data: it keeps every answer it sent to
// a read of a sector, so that a test can tell whether what the program took for the sector was
// among them. Trap: the stream decides everything, so a seed (or a fuzzer's input) replays a run
// exactly; when the stream runs dry (a fuzzer's input is short) the drive goes silent.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "sim/VirtualDrive.h"
#include "sio/Geometry.h"

namespace sim {

class THostileDrive {
 public:
  // Numbers 0..255; an empty optional ends the stream.
  using TEntropy = std::function<std::optional<uint8_t>()>;

  explicit THostileDrive(TEntropy entropy);

  // The answer to a command frame (ID and checksum already checked).
  TAnswer Answer(std::span<const uint8_t> frame);

  // Every answer (all its bytes, from the acknowledge on) sent to a read of a sector, by sector.
  const std::map<uint16_t, std::vector<std::vector<uint8_t>>>& SentAnswers() const { return Sent; }
  // The frames answered so far.
  uint32_t Answers() const { return Count; }

 private:
  uint8_t Next();
  uint32_t Below(uint32_t bound);
  std::vector<uint8_t> Bytes(size_t n);
  TAnswer MakeAnswer(std::span<const uint8_t> frame);
  TAnswer Reply(std::vector<uint8_t> head, const std::vector<uint8_t>& data, bool goodSum,
                std::string note);

  TEntropy Entropy;
  bool Dry = false;
  uint32_t Count = 0;
  // The format of its last status or PERCOM: the length a host expects of each sector's frame.
  sio::TDiskGeometry Format = sio::kSingleDensity;
  std::map<uint16_t, std::vector<std::vector<uint8_t>>> Sent;
};

}  // namespace sim
