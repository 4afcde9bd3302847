#include "transfer/DiskHeld.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "archive/ImageReader.h"
#include "dos/Volume.h"
#include "sio/Geometry.h"
#include "sio/Tenfifty.h"

namespace transfer {
namespace {

// DOS 2's VTOC and its eight directory sectors; MyDOS and DOS 2.5 keep theirs there too.
constexpr uint16_t kVtoc = 360;
constexpr uint16_t kLastDirectory = 368;
// The sectors spread over a disk that has no room for DOS 2's directory.
constexpr uint16_t kSpread = 10;
// The DOS's own sectors read beyond the first look, at most (SpartaDOS's directory, a bitmap).
constexpr size_t kMoreSectors = 32;
// Sectors named in the line of a disk without a DOS.
constexpr size_t kNamed = 4;

std::set<uint16_t> FirstLook(uint32_t total) {
  std::set<uint16_t> sectors;
  for (uint16_t n = 1; n <= 3 && n <= total; ++n) sectors.insert(n);
  if (total >= kLastDirectory) {
    for (uint16_t n = kVtoc; n <= kLastDirectory; ++n) sectors.insert(n);
  } else if (total > 0) {
    for (uint32_t i = 0; i < kSpread; ++i) {
      sectors.insert(static_cast<uint16_t>(1 + i * (total - 1) / (kSpread - 1)));
    }
  }
  return sectors;
}

class TLook {
 public:
  TLook(platform::TApplication& app, sio::TTenfifty& drive) : App(app), Drive(drive) {
    const sio::TDiskGeometry geometry = Drive.Geometry();
    Image.SectorSize = geometry.SectorSize;
    Image.ShortBootSectors = geometry.SectorSize > sio::kShortBootSectorSize;
    Image.Counted = geometry.Total();
    Image.Complete = static_cast<uint16_t>(std::min<uint32_t>(geometry.Total(), 65535));
    Image.Format = geometry;
    // Sized by the layout the image's sectors are read through, so that every place is in it.
    const size_t data = Image.Layout().DataBytes();
    const auto header = sio::AtrHeader(geometry.SectorSize, data);
    // Made whole first, then the header copied in: GCC 12 at -O3 sees no copy past an end.
    Image.Bytes.assign(header.size() + data, 0);
    std::copy(header.begin(), header.end(), Image.Bytes.begin());
  }

  TDiskHeld Run();

 private:
  // Reads the sectors not read yet; false when the application ends first.
  bool ReadAll(const std::set<uint16_t>& sectors);
  std::string Describe() const;

  platform::TApplication& App;
  sio::TTenfifty& Drive;
  archive::TImageData Image;
  std::set<uint16_t> Read;
  std::vector<uint16_t> WithData;
};

bool TLook::ReadAll(const std::set<uint16_t>& sectors) {
  const sio::TDiskGeometry layout = Image.Layout();
  for (const uint16_t n : sectors) {
    if (n == 0 || n > Image.Complete || !Read.insert(n).second) continue;
    App.ProcessMessages();
    if (App.Terminated()) return false;
    // The data frame's bytes count once its checksum matched, also after an error completion:
    // a damaged disk holds data too.
    const sio::TAnswer answer = Drive.ReadSector(n);
    const size_t length = std::min<size_t>(answer.Data.size(), layout.SectorLength(n));
    if (std::none_of(answer.Data.begin(), answer.Data.begin() + static_cast<std::ptrdiff_t>(length),
                     [](uint8_t b) { return b != 0; })) {
      continue;
    }
    WithData.push_back(n);
    std::memcpy(Image.Bytes.data() + sio::kAtrHeaderBytes + layout.Offset(n), answer.Data.data(),
                length);
  }
  return true;
}

std::string TLook::Describe() const {
  const dos::TVolume volume = dos::ReadVolume(Image);
  if (volume.Kind != dos::dos_none) {
    const auto files = std::count_if(volume.Entries.begin(), volume.Entries.end(),
                                     [](const dos::TEntry& e) { return !e.Directory; });
    return volume.DosName + " directory, " + std::to_string(files) +
           (files == 1 ? " file" : " files");
  }
  if (std::find(WithData.begin(), WithData.end(), 1) != WithData.end()) {
    return volume.NotDosLine();
  }
  std::string line = WithData.size() == 1 ? "no DOS; data in sector " : "no DOS; data in sectors ";
  for (size_t i = 0; i < WithData.size() && i < kNamed; ++i) {
    line += (i > 0 ? ", " : "") + std::to_string(WithData[i]);
  }
  if (WithData.size() > kNamed)
    line += " and " + std::to_string(WithData.size() - kNamed) + " more";
  return line;
}

TDiskHeld TLook::Run() {
  TDiskHeld held;
  if (!ReadAll(FirstLook(Image.Counted))) {
    held.Stopped = true;
    return held;
  }
  if (WithData.empty()) return held;
  held.Data = true;
  // The DOS's own sectors beyond the first look (SpartaDOS's directory and bitmap, MyDOS's
  // subdirectories), read until none is new, so that the line counts its files right.
  for (size_t more = 0; more < kMoreSectors;) {
    std::set<uint16_t> next;
    for (const uint16_t n : dos::ReadVolume(Image).DosSectors) {
      if (Read.count(n) == 0 && more + next.size() < kMoreSectors) next.insert(n);
    }
    if (next.empty()) break;
    more += next.size();
    if (!ReadAll(next)) {
      held.Stopped = true;
      return held;
    }
  }
  std::sort(WithData.begin(), WithData.end());
  held.What = Describe();
  return held;
}

}  // namespace

TDiskHeld LookAtDisk(platform::TApplication& app, sio::TTenfifty& drive) {
  TLook look(app, drive);
  return look.Run();
}

}  // namespace transfer
