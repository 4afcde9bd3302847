#pragma once
// A surface that a 32-bit image can be drawn on, opaque. Pixels are B, G, R, A bytes in memory
// (alpha 255), rows top first, no padding between rows.
#include <cstdint>

namespace platform {

class TCanvas {
 public:
  virtual ~TCanvas() = default;
  // Draws width x height pixels at (x, y) now, also while no messages are processed.
  virtual void DrawImage(int x, int y, const uint32_t* pixels, int width, int height) = 0;
};

}  // namespace platform
