// libFuzzer target: the fuzzer's input is an ATX file. The reader either refuses it with a
// reason or reads it; what it read is written again and must read back the same, and every
// sector it holds must have the bytes of its format's size or none.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "archive/Atx.h"

namespace {

[[noreturn]] void Fault(const std::string& what) {
  std::fprintf(stderr, "pelmo atx fuzz: %s\n", what.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  archive::TAtxImage image;
  std::string error;
  if (!archive::ReadAtx(std::span<const uint8_t>(data, size), image, error)) {
    if (error.empty()) Fault("refused without a reason");
    return 0;
  }
  for (const archive::TAtxTrack& track : image.Tracks) {
    if (track.Number >= archive::kAtxMaxTracks) Fault("a track past the disk");
    for (const archive::TAtxSector& sector : track.Sectors) {
      const bool missing = (sector.Status & archive::kAtxMissing) != 0;
      if (sector.Data.size() != (missing ? 0 : image.SectorSize())) Fault("a sector's size");
      if (sector.WeakOffset && *sector.WeakOffset >= image.SectorSize()) Fault("weak past it");
    }
  }
  archive::TAtxImage again;
  if (!archive::ReadAtx(archive::WriteAtx(image), again, error)) Fault("rewritten: " + error);
  if (!(again == image)) Fault("rewritten, it reads back otherwise");
  return 0;
}
