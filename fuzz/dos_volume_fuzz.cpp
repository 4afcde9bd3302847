// libFuzzer target: the fuzzer's input is a disk image's sectors and their health. Its first
// byte picks the format (SD, ED, DD, QD) and whether the image is cut short; then come chunks of
// a sector number (two bytes), the health of that sector and its bytes. The file-system readers
// run on it; a run that holds a sector twice, reaches past the disk, gives a file more bytes
// than its sectors hold or a host name that leaves its folder aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "archive/Contents.h"
#include "archive/ImageReader.h"
#include "dos/HostNames.h"
#include "dos/Volume.h"
#include "sio/Geometry.h"

namespace {

[[noreturn]] void Fault(const std::string& what) {
  std::fprintf(stderr, "pelmo dos fuzz: %s\n", what.c_str());
  std::abort();
}

void Check(const dos::TVolume& volume, uint32_t total, uint16_t sectorSize) {
  std::set<uint16_t> held(volume.DosSectors.begin(), volume.DosSectors.end());
  if (held.size() != volume.DosSectors.size()) Fault("a DOS sector counted twice");
  dos::THostNames names;
  for (const dos::TEntry& entry : volume.Entries) {
    for (const uint16_t n : entry.Held) {
      if (n == 0 || n > total) Fault("sector " + std::to_string(n) + " past the disk");
      if (!held.insert(n).second) Fault("sector " + std::to_string(n) + " held twice");
    }
    // A SpartaDOS file's never-written sectors read as zeros, but no more than its maps name.
    if (entry.Data.size() > entry.Held.size() * (sectorSize / 2) * size_t{sectorSize}) {
      Fault(entry.Path + ": more bytes than its sectors can give");
    }
    if (entry.Parent >= static_cast<int32_t>(volume.Entries.size())) Fault("a parent past the end");
    const std::string place = names.Place("", entry.Name);
    if (place.empty() || place == "." || place == ".." ||
        place.find_first_of("/\\") != std::string::npos) {
      Fault("host name \"" + place + "\" for \"" + entry.Name + "\"");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static constexpr sio::TDiskGeometry kFormats[] = {sio::kSingleDensity, sio::kEnhancedDensity,
                                                    sio::kDoubleDensity, sio::kQuadDensity};
  const sio::TDiskGeometry format = kFormats[data[0] & 3];
  const uint32_t total = (data[0] & 4) != 0 ? format.Total() / 2 : format.Total();
  const sio::TDiskGeometry layout = sio::TDiskGeometry::OfSectors(total, format.SectorSize);
  std::vector<uint8_t> file(sio::kAtrHeaderBytes + layout.DataBytes(), 0);
  const auto header = sio::AtrHeader(format.SectorSize, layout.DataBytes());
  std::copy(header.begin(), header.end(), file.begin());
  std::vector<dos::THealth> health(total, dos::health_good);
  size_t at = 1;
  while (at + 3 <= size) {
    const uint32_t n = (uint32_t{data[at]} | uint32_t{data[at + 1]} << 8) % total + 1;
    health[n - 1] = static_cast<dos::THealth>(data[at + 2] % 3);
    at += 3;
    const size_t length = layout.SectorLength(n);
    const size_t take = std::min(length, size - at);
    std::copy(data + at, data + at + take,
              file.begin() + static_cast<long>(sio::kAtrHeaderBytes + layout.Offset(n)));
    at += take;
  }
  archive::TImageData image;
  std::string error;
  if (!archive::ReadImage(file, archive::image_atr, image, error)) Fault("the image: " + error);
  const dos::TVolume volume = dos::ReadVolume(image, health);
  Check(volume, total, format.SectorSize);
  const archive::TDiskContents contents = dos::ContentsOf(volume, health);
  (void)archive::ContentsLines(contents);
  (void)archive::ContentsText(contents);
  return 0;
}
