#include "platform/BitRate.h"

#include <cstdlib>

namespace platform {

uint32_t DivisorCodeBitRate(uint32_t divisorCode) {
  // Sub-integer codes 0 to 7, in eighths.
  static constexpr uint32_t kEighths[8] = {0, 4, 2, 1, 3, 5, 6, 7};
  const uint32_t whole = divisorCode & 0x3FFF;
  const uint32_t eighths = kEighths[(divisorCode >> 14) & 7];
  if (whole == 0 && eighths == 0) return 3000000;
  if (whole == 1 && eighths == 0) return 2000000;
  const uint64_t divisorEighths = uint64_t{whole} * 8 + eighths;
  return static_cast<uint32_t>((uint64_t{24000000} + divisorEighths / 2) / divisorEighths);
}

uint32_t NearestStandardBitRate(uint32_t bitRate) {
  static constexpr uint32_t kRates[] = {110,    300,    600,    1200,   2400,  4800,
                                        9600,   14400,  19200,  38400,  57600, 115200,
                                        128000, 230400, 256000, 460800, 921600};
  uint32_t nearest = kRates[0];
  for (const uint32_t rate : kRates) {
    if (std::llabs(static_cast<long long>(rate) - bitRate) <
        std::llabs(static_cast<long long>(nearest) - bitRate)) {
      nearest = rate;
    }
  }
  return nearest;
}

}  // namespace platform
