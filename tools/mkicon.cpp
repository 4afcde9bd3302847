// pelmo_mkicon SPLASH2_BIN SIZE[,SIZE...] OUT: the program's icon, the floppy disk of the
// coloured start-up picture (made by pelmo_mksplash: 640 x 144 Atari colour numbers, column after
// column), cut out square, resampled to SIZE x SIZE by area and written as an RGBA PNG whose
// paper is transparent; for an OUT ending in .ico, a Windows icon file holding one such PNG for
// each SIZE (up to 256).
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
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

// The icon at size x size: R, G, B, A bytes, rows top first.
std::vector<uint8_t> Draw(const std::vector<uint8_t>& splash, int size) {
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
  return rgba;
}

// The icon as a PNG file's bytes; empty when libpng failed.
std::vector<uint8_t> Png(const std::vector<uint8_t>& rgba, int size) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(size);
  image.height = static_cast<png_uint_32>(size);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t length = 0;
  if (png_image_write_to_memory(&image, nullptr, &length, 0, rgba.data(), 0, nullptr) == 0) {
    return {};
  }
  std::vector<uint8_t> bytes(length);
  if (png_image_write_to_memory(&image, bytes.data(), &length, 0, rgba.data(), 0, nullptr) == 0) {
    return {};
  }
  bytes.resize(length);
  return bytes;
}

void Put16(std::vector<uint8_t>& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

void Put32(std::vector<uint8_t>& out, uint32_t value) {
  Put16(out, value & 0xFFFF);
  Put16(out, value >> 16);
}

// An ICO file: its header, one directory entry per image (a size of 256 is written as 0), then
// the images, here PNG files, which Windows takes in icons since Vista.
std::vector<uint8_t> Ico(const std::vector<int>& sizes,
                         const std::vector<std::vector<uint8_t>>& pngs) {
  std::vector<uint8_t> out;
  Put16(out, 0);
  Put16(out, 1);  // an icon, not a cursor
  Put16(out, static_cast<uint32_t>(sizes.size()));
  uint32_t offset = 6 + 16 * static_cast<uint32_t>(sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    out.push_back(static_cast<uint8_t>(sizes[i] & 0xFF));
    out.push_back(static_cast<uint8_t>(sizes[i] & 0xFF));
    out.push_back(0);  // no palette
    out.push_back(0);
    Put16(out, 1);   // planes
    Put16(out, 32);  // bits per pixel
    Put32(out, static_cast<uint32_t>(pngs[i].size()));
    Put32(out, offset);
    offset += static_cast<uint32_t>(pngs[i].size());
  }
  for (const auto& png : pngs) out.insert(out.end(), png.begin(), png.end());
  return out;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: pelmo_mkicon SPLASH2_BIN SIZE[,SIZE...] OUT\n";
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
  const std::string out = argv[3];
  const bool ico = EndsWith(out, ".ico");
  std::vector<int> sizes;
  std::stringstream list(argv[2]);
  for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::atoi(item.c_str()));
  for (const int size : sizes) {
    if (size < 16 || size > (ico ? 256 : 1024)) {
      std::cerr << "pelmo_mkicon: SIZE is 16 to 1024 (256 in an icon file)\n";
      return 2;
    }
  }
  if (sizes.empty() || (!ico && sizes.size() != 1)) {
    std::cerr << "pelmo_mkicon: one SIZE for a PNG file, one or more for an icon file\n";
    return 2;
  }
  std::vector<std::vector<uint8_t>> pngs;
  for (const int size : sizes) {
    pngs.push_back(Png(Draw(splash, size), size));
    if (pngs.back().empty()) {
      std::cerr << out << ": libpng could not write the " << size << " x " << size << " image\n";
      return 1;
    }
  }
  const std::vector<uint8_t> bytes = ico ? Ico(sizes, pngs) : pngs.front();
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  if (!file.flush()) {
    std::cerr << out << ": cannot be written\n";
    file.close();
    std::remove(out.c_str());
    return 1;
  }
  return 0;
}
