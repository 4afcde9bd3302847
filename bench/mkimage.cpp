// pelmo_bench_image: writes an ATR image of one density for the rescue measurements, or an ATX
// image of a copy-protected SD disk.
// Usage: pelmo_bench_image sd|ed|dd OUT.atr
//        pelmo_bench_image protected OUT.atx
// sd: 720 sectors of 128 bytes; ed: 1040 of 128; dd: 720 of 256 with sectors 1 to 3 stored as
// 128 bytes. The content is the same on every run: every eighth sector empty (all zero), the
// others filled from a generator seeded with the sector number. protected: the SD disk's
// sectors where a 1050 formats them, with the protections of the 1980s on a few tracks: a CRC
// error and a sector missing with a second copy of sector 1 in its place (track 5), a weak
// sector (track 10), a sector three times in place of two missing ones (track 20).
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/Atx.h"
#include "sim/Mechanism.h"
#include "sio/Geometry.h"

namespace {

std::vector<uint8_t> SectorBytes(uint16_t n, size_t length) {
  std::vector<uint8_t> data;
  uint32_t state = 0x9E3779B9U ^ (n * 2654435761U);
  for (size_t i = 0; i < length; ++i) {
    // xorshift32: cheap, and the same bytes everywhere.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    data.push_back(n % 8 == 0 ? 0 : static_cast<uint8_t>(state));
  }
  return data;
}

// Where the 1050 formats sector s (from 1) of track t, in the ATX's units from the index.
uint16_t Place(uint8_t t, uint16_t s) {
  const sim::TMechanics& drive = sim::k1050Mechanics;
  const double seconds = sim::TMechanism::SlotStart(drive.Single, 18, s) + t * drive.TrackSkew;
  const double turns = seconds / drive.Revolution;
  return static_cast<uint16_t>((turns - static_cast<long>(turns)) * archive::kAtxTurn);
}

archive::TAtxImage ProtectedDisk() {
  archive::TAtxImage image;
  for (uint8_t t = 0; t < 40; ++t) {
    archive::TAtxTrack track{t, 0, 0, {}};
    for (uint16_t s = 1; s <= 18; ++s) {
      track.Sectors.push_back({static_cast<uint8_t>(s),
                               0,
                               Place(t, s),
                               SectorBytes(static_cast<uint16_t>(t * 18 + s), 128),
                               {},
                               {}});
    }
    image.Tracks.push_back(track);
  }
  std::vector<archive::TAtxSector>& five = image.Tracks[5].Sectors;
  five[2].Status = archive::kAtxCrcError;
  five[6] = {1, 0, Place(5, 7), SectorBytes(2001, 128), {}, {}};
  archive::TAtxSector& weak = image.Tracks[10].Sectors[1];
  weak.Status = archive::kAtxCrcError;
  weak.WeakOffset = 64;
  std::vector<archive::TAtxSector>& twenty = image.Tracks[20].Sectors;
  twenty[16] = {9, 0, Place(20, 17), SectorBytes(2002, 128), {}, {}};
  twenty[17] = {9, 0, Place(20, 18), SectorBytes(2003, 128), {}, {}};
  return image;
}

int Write(const char* path, const std::vector<uint8_t>& bytes) {
  std::FILE* out = std::fopen(path, "wb");
  if (out == nullptr) {
    std::perror(path);
    return 1;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  if (std::fclose(out) != 0 || !written) {
    std::fprintf(stderr, "pelmo_bench_image: cannot write %s\n", path);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pelmo_bench_image sd|ed|dd OUT.atr | protected OUT.atx\n");
    return 2;
  }
  if (std::strcmp(argv[1], "protected") == 0)
    return Write(argv[2], archive::WriteAtx(ProtectedDisk()));
  std::string density = argv[1];
  for (char& c : density) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const sio::TDiskGeometry geometry = sio::DensityGeometry(density);
  if (geometry.Tracks == 0) {
    std::fprintf(stderr, "pelmo_bench_image: density %s is not sd, ed or dd\n", argv[1]);
    return 2;
  }

  const auto header = sio::AtrHeader(geometry.SectorSize, geometry.DataBytes());
  std::vector<uint8_t> file(header.begin(), header.end());
  for (uint32_t n = 1; n <= geometry.Total(); ++n) {
    const auto sector = static_cast<uint16_t>(n);
    const std::vector<uint8_t> data = SectorBytes(sector, geometry.SectorLength(sector));
    file.insert(file.end(), data.begin(), data.end());
  }
  return Write(argv[2], file);
}
