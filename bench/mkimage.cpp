// pelmo_bench_image: writes an ATR image of one density for the rescue measurements.
// Usage: pelmo_bench_image sd|ed|dd OUT.atr
// sd: 720 sectors of 128 bytes; ed: 1040 of 128; dd: 720 of 256 with sectors 1 to 3 stored as
// 128 bytes. The content is the same on every run: every eighth sector empty (all zero), the
// others filled from a generator seeded with the sector number.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pelmo_bench_image sd|ed|dd OUT.atr\n");
    return 2;
  }
  const std::string density = argv[1];
  uint16_t count = 720;
  uint16_t size = 128;
  if (density == "ed") {
    count = 1040;
  } else if (density == "dd") {
    size = 256;
  } else if (density != "sd") {
    std::fprintf(stderr, "pelmo_bench_image: density %s is not sd, ed or dd\n", argv[1]);
    return 2;
  }

  std::vector<uint8_t> data;
  for (uint16_t n = 1; n <= count; ++n) {
    const size_t length = size == 256 && n <= 3 ? 128 : size;
    uint32_t state = 0x9E3779B9U ^ (n * 2654435761U);
    for (size_t i = 0; i < length; ++i) {
      // xorshift32: cheap, and the same bytes everywhere.
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      data.push_back(n % 8 == 0 ? 0 : static_cast<uint8_t>(state));
    }
  }

  const uint32_t paragraphs = static_cast<uint32_t>(data.size() / 16);
  uint8_t header[16] = {0x96,
                        0x02,
                        static_cast<uint8_t>(paragraphs & 0xFF),
                        static_cast<uint8_t>((paragraphs >> 8) & 0xFF),
                        static_cast<uint8_t>(size & 0xFF),
                        static_cast<uint8_t>(size >> 8),
                        static_cast<uint8_t>((paragraphs >> 16) & 0xFF)};
  std::FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr) {
    std::perror(argv[2]);
    return 1;
  }
  const bool written = std::fwrite(header, 1, sizeof header, out) == sizeof header &&
                       std::fwrite(data.data(), 1, data.size(), out) == data.size();
  if (std::fclose(out) != 0 || !written) {
    std::fprintf(stderr, "pelmo_bench_image: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
