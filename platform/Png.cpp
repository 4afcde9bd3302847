// What both PNG writers do before encoding: check the picture, and drop the alpha bytes.
#include <cstring>
#include <string>

#include "platform/Png.h"

namespace platform {

bool OpaqueBgr(int width, int height, std::span<const uint32_t> pixels, std::vector<uint8_t>& bgr,
               std::string& error) {
  const std::string size =
      "a picture of " + std::to_string(width) + " x " + std::to_string(height) + " pixels";
  if (width <= 0 || height <= 0) {
    error = size + " cannot be written";
    return false;
  }
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
  if (count > kMaxPngPixels) {
    error = size + " is too large to be written";
    return false;
  }
  if (pixels.size() != count) {
    error = size + " was given " + std::to_string(pixels.size()) + " pixels";
    return false;
  }
  // The screen's B, G, R, A bytes less alpha.
  bgr.assign(3 * count, 0);
  for (size_t i = 0; i < count; ++i) std::memcpy(&bgr[3 * i], &pixels[i], 3);
  return true;
}

}  // namespace platform
