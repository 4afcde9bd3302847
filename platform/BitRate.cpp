#include "platform/BitRate.h"

namespace platform {

uint32_t DivisorCodeBitRate(uint32_t divisorCode) {
  // Sub-integer codes 0 to 7, in eighths.
  static constexpr uint32_t Eighths[8] = {0, 4, 2, 1, 3, 5, 6, 7};
  const uint32_t whole = divisorCode & 0x3FFF;
  const uint32_t eighths = Eighths[(divisorCode >> 14) & 7];
  if (whole == 0 && eighths == 0) return 3000000;
  if (whole == 1 && eighths == 0) return 2000000;
  const uint64_t divisorEighths = uint64_t{whole} * 8 + eighths;
  return static_cast<uint32_t>((uint64_t{24000000} + divisorEighths / 2) / divisorEighths);
}

}  // namespace platform
