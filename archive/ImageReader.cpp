#include "archive/ImageReader.h"

#include <cstdio>
#include <utility>

#include "platform/Files.h"

namespace archive {
namespace {

constexpr size_t kAtrHeader = sio::kAtrHeaderBytes;
constexpr uint16_t kBootSector = sio::kShortBootSectorSize;
constexpr uint32_t kMaxSectors = 65535;

std::string Hex4(uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "$%04X", unsigned{value});
  return text;
}

// Sectors that lie wholly in data bytes.
uint16_t WholeSectors(const TImageData& image, size_t data) {
  const sio::TDiskGeometry layout = image.Layout();
  uint32_t n = 0;
  while (n < image.Counted && layout.DataBytes(n + 1) <= data) ++n;
  return static_cast<uint16_t>(n);
}

// The smallest standard format that holds the image's sectors.
sio::TDiskGeometry FormatFor(uint16_t sectorSize, uint32_t sectors) {
  for (const sio::TDiskGeometry& format :
       {sio::kSingleDensity, sio::kEnhancedDensity, sio::kDoubleDensity, sio::kQuadDensity}) {
    if (sectorSize == format.SectorSize && sectors <= format.Total()) return format;
  }
  return {};
}

bool ReadAtr(TImageData& image, std::string& error) {
  const std::vector<uint8_t>& bytes = image.Bytes;
  if (bytes.size() < kAtrHeader) {
    error = "the file holds " + std::to_string(bytes.size()) +
            " bytes, less than the 16-byte ATR header";
    return false;
  }
  const sio::TAtrHeader header = sio::ReadAtrHeader(bytes);
  if (!header.Valid()) {
    error = "offset 0: signature " + Hex4(header.Signature) + " where an ATR image has " +
            Hex4(sio::kAtrSignature);
    return false;
  }
  const uint16_t size = header.SectorSize;
  if (size != 128 && size != 256) {
    error = "offset 4: sector size " + std::to_string(size) + " (128 or 256 bytes)";
    return false;
  }
  const size_t declared = header.DataBytes;
  if (declared == 0) {
    error = "offset 2: the header counts no data";
    return false;
  }
  image.SectorSize = size;
  if (declared % kBootSector != 0) {
    error = "offset 2: " + std::to_string(declared) + " data bytes are no whole number of " +
            std::to_string(size) + "-byte sectors";
    return false;
  }
  size_t sectors = declared / size;
  if (size == 256 && declared % 256 == kBootSector) {
    // Sectors 1 to 3 held as 128 bytes each, as a drive sends them.
    image.ShortBootSectors = true;
    sectors = declared < 3 * kBootSector ? 1 : 3 + (declared - 3 * kBootSector) / 256;
  }
  if (sectors > kMaxSectors) {
    error = "offset 2: " + std::to_string(sectors) + " sectors, more than " +
            std::to_string(kMaxSectors);
    return false;
  }
  image.Counted = static_cast<uint32_t>(sectors);
  image.Complete = WholeSectors(image, bytes.size() - kAtrHeader);
  return true;
}

bool ReadXfd(TImageData& image, std::string& error) {
  const size_t size = image.Bytes.size();
  if (size == 0) {
    error = "the file is empty";
    return false;
  }
  // An XFD has no header: its size alone gives its 128-byte sectors; a last one cut short counts.
  const size_t sectors = (size + 127) / 128;
  if (sectors > kMaxSectors) {
    error = std::to_string(size) + " bytes: more sectors than " + std::to_string(kMaxSectors);
    return false;
  }
  image.SectorSize = 128;
  image.Counted = static_cast<uint32_t>(sectors);
  image.Complete = WholeSectors(image, size);
  return true;
}

}  // namespace

std::string FormatText(const sio::TDiskGeometry& format) {
  const std::string density(sio::DensityName(format));
  if (!density.empty()) {
    return density + " (" + std::to_string(format.Total()) + " sectors of " +
           std::to_string(format.SectorSize) + " bytes)";
  }
  return std::to_string(format.Tracks) + " tracks of " + std::to_string(format.SectorsPerTrack) +
         " sectors of " + std::to_string(format.SectorSize) + " bytes";
}

bool ImageFits(const sio::TDiskGeometry& disk, const TImageData& image) {
  if (image.Format.Tracks != 0) return disk.SameFormat(image.Format);
  return disk.SectorSize == image.SectorSize && disk.Total() == image.Counted;
}

std::span<const uint8_t> TImageData::Sector(uint16_t n) const {
  if (n == 0 || n > Complete) return {};
  const sio::TDiskGeometry layout = Layout();
  const size_t start = (Kind == image_atr ? kAtrHeader : 0) + layout.Offset(n);
  return std::span<const uint8_t>(Bytes).subspan(start, layout.SectorLength(n));
}

std::string TImageData::Shortfall() const {
  const uint32_t total = Format.Tracks != 0 ? Format.Total() : Counted;
  if (Complete >= total) return {};
  const std::string rest = Complete + 1U == total ? "sector " + std::to_string(total)
                                                  : "sectors " + std::to_string(Complete + 1) +
                                                        " to " + std::to_string(total);
  return "The image holds " + std::to_string(Complete) + " of the " + std::to_string(total) +
         " sectors of " + std::string(sio::DensityName(Format)) + ": " + rest +
         (rest.rfind("sectors", 0) == 0 ? " are" : " is") + " not written.";
}

bool ImageWhole(const TImageData& image, std::string& error) {
  if (image.Complete >= image.Counted) return true;
  error = "the image ends at byte " + std::to_string(image.Bytes.size()) + ", inside sector " +
          std::to_string(image.Complete + 1) + " of the " + std::to_string(image.Counted) +
          (image.Kind == image_atr ? " its header counts" : " its size gives");
  return false;
}

bool ReadImage(std::vector<uint8_t> file, TImageKind kind, TImageData& image, std::string& error) {
  TImageData result;
  result.Kind = kind;
  result.Bytes = std::move(file);
  if (!(kind == image_atr ? ReadAtr(result, error) : ReadXfd(result, error))) return false;
  result.Format = FormatFor(result.SectorSize, result.Counted);
  image = std::move(result);
  return true;
}

bool ReadImageFile(const std::string& path, TImageData& image, std::string& error) {
  // The largest image file: 65535 sectors of 256 bytes and the header.
  constexpr size_t kMaxImageBytes = kAtrHeader + 65535u * 256;
  std::vector<uint8_t> bytes;
  std::string why;
  const platform::TReadResult read = platform::ReadRegularFile(path, kMaxImageBytes, bytes, why);
  if (read != platform::read_ok) {
    error = path + ": " + (read == platform::read_missing && why.empty() ? "no such file" : why);
    return false;
  }
  const TImageKind kind = TAtr::KindOf(path);
  if (!ReadImage(std::move(bytes), kind, image, why)) {
    error = path + ": not a usable " + (kind == image_xfd ? "XFD" : "ATR") + " image: " + why;
    return false;
  }
  return true;
}

}  // namespace archive
