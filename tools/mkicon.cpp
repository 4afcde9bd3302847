// pelmo_mkicon SPLASH2_BIN SIZE OUT_PNG: the program's icon, the floppy disk of the coloured
// start-up picture (made by pelmo_mksplash: 640 x 144 Atari colour numbers, column after
// column), cut out square, resampled to SIZE x SIZE by area and written as an RGBA PNG whose
// paper is transparent.
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "ui/AtariPalette.h"

namespace {

constexpr int kSplashWidth = 640;
constexpr int kSplashHeight = 144;
constexpr uint8_t kPaper = 14;
// The floppy's sleeve with a margin of two pixels: a square of the picture.
constexpr int kCutLeft = 22;
constexpr int kCutTop = 30;
constexpr int kCutSize = 92;

struct TRgba {
  double R = 0, G = 0, B = 0, A = 0;  // premultiplied sums
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: pelmo_mkicon SPLASH2_BIN SIZE OUT_PNG\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<uint8_t> splash((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
  if (splash.size() != static_cast<size_t>(kSplashWidth) * kSplashHeight) {
    std::cerr << argv[1] << ": not a start-up picture of " << kSplashWidth << " x " << kSplashHeight
              << "\n";
    return 1;
  }
  const int size = std::atoi(argv[2]);
  if (size < 16 || size > 1024) {
    std::cerr << "pelmo_mkicon: SIZE is 16 to 1024\n";
    return 2;
  }
  // Each icon pixel averages the picture's area under it, weighted by how much of each source
  // pixel it covers; the paper counts as transparent.
  std::vector<uint8_t> rgba(static_cast<size_t>(size) * size * 4);
  const double step = static_cast<double>(kCutSize) / size;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      TRgba sum;
      const double x0 = x * step, x1 = (x + 1) * step, y0 = y * step, y1 = (y + 1) * step;
      for (int sy = static_cast<int>(y0); sy < static_cast<int>(std::ceil(y1)); ++sy) {
        const double wy = std::min<double>(y1, sy + 1) - std::max<double>(y0, sy);
        for (int sx = static_cast<int>(x0); sx < static_cast<int>(std::ceil(x1)); ++sx) {
          const double w = wy * (std::min<double>(x1, sx + 1) - std::max<double>(x0, sx));
          const uint8_t colour =
              splash[static_cast<size_t>(kCutLeft + sx) * kSplashHeight + (kCutTop + sy)];
          if (colour == kPaper) continue;
          const uint32_t pixel = ui::PaletteColor(colour);  // B, G, R, A in memory
          sum.B += w * (pixel & 0xFF);
          sum.G += w * (pixel >> 8 & 0xFF);
          sum.R += w * (pixel >> 16 & 0xFF);
          sum.A += w;
        }
      }
      const double area = step * step;
      uint8_t* out = rgba.data() + (static_cast<size_t>(y) * size + x) * 4;
      if (sum.A > 0) {
        out[0] = static_cast<uint8_t>(std::lround(sum.R / sum.A));
        out[1] = static_cast<uint8_t>(std::lround(sum.G / sum.A));
        out[2] = static_cast<uint8_t>(std::lround(sum.B / sum.A));
      }
      out[3] = static_cast<uint8_t>(std::lround(255.0 * std::min(1.0, sum.A / area)));
    }
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(size);
  image.height = static_cast<png_uint_32>(size);
  image.format = PNG_FORMAT_RGBA;
  if (png_image_write_to_file(&image, argv[3], 0, rgba.data(), 0, nullptr) == 0) {
    std::cerr << argv[3] << ": " << image.message << "\n";
    std::remove(argv[3]);
    return 1;
  }
  return 0;
}
