// pelmo_bench_image: writes an ATR image of one density for the rescue measurements.
// Usage: pelmo_bench_image sd|ed|dd OUT.atr
// sd: 720 sectors of 128 bytes; ed: 1040 of 128; dd: 720 of 256 with sectors 1 to 3 stored as
// 128 bytes. The content is the same on every run: every eighth sector empty (all zero), the
// others filled from a generator seeded with the sector number.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sio/Geometry.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pelmo_bench_image sd|ed|dd OUT.atr\n");
    return 2;
  }
  std::string density = argv[1];
  for (char& c : density) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const sio::TDiskGeometry geometry = sio::DensityGeometry(density);
  if (geometry.Tracks == 0) {
    std::fprintf(stderr, "pelmo_bench_image: density %s is not sd, ed or dd\n", argv[1]);
    return 2;
  }

  std::vector<uint8_t> data;
  for (uint16_t n = 1; n <= geometry.Total(); ++n) {
    const size_t length = geometry.SectorLength(n);
    uint32_t state = 0x9E3779B9U ^ (n * 2654435761U);
    for (size_t i = 0; i < length; ++i) {
      // xorshift32: cheap, and the same bytes everywhere.
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      data.push_back(n % 8 == 0 ? 0 : static_cast<uint8_t>(state));
    }
  }

  const auto header = sio::AtrHeader(geometry.SectorSize, data.size());
  std::FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr) {
    std::perror(argv[2]);
    return 1;
  }
  const bool written = std::fwrite(header.data(), 1, header.size(), out) == header.size() &&
                       std::fwrite(data.data(), 1, data.size(), out) == data.size();
  if (std::fclose(out) != 0 || !written) {
    std::fprintf(stderr, "pelmo_bench_image: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
