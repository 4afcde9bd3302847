#include "archive/ImageReader.h"

#include <cstdio>
#include <utility>

#include "archive/Atx.h"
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

bool ReadAtxSectors(TImageData& image, std::string& error) {
  TAtxImage atx;
  if (!ReadAtx(image.Bytes, atx, error)) return false;
  const sio::TDiskGeometry& format = atx.Geometry();
  image.SectorSize = format.SectorSize;
  image.ShortBootSectors = format.SectorSize == 256;
  image.Counted = format.Total();
  image.Complete = static_cast<uint16_t>(format.Total());
  const sio::TDiskGeometry layout = image.Layout();
  std::vector<uint8_t> sectors(layout.DataBytes(), 0);
  image.States.assign(format.Total(), sect_bad_status);
  image.Kept.assign(format.Total(), false);
  const uint16_t spt = format.SectorsPerTrack;
  for (uint32_t n = 1; n <= format.Total(); ++n) {
    const TAtxTrack* track = atx.Track(static_cast<uint8_t>((n - 1) / spt));
    if (track == nullptr) continue;
    const auto number = static_cast<uint8_t>((n - 1) % spt + 1);
    uint32_t copies = 0;
    bool weak = false;
    for (const TAtxSector& copy : track->Sectors) {
      if (copy.Number != number) continue;
      ++copies;
      weak = weak || copy.WeakOffset.has_value();
    }
    const TAtxSector* best = track->AtrCopy(number);
    image.Duplicated += copies > 1 ? 1 : 0;
    image.Weak += weak ? 1 : 0;
    if (best == nullptr) continue;
    const auto sector = static_cast<uint16_t>(n);
    const size_t length = layout.SectorLength(sector);
    std::copy_n(best->Data.begin(), std::min(length, best->Data.size()),
                sectors.begin() + static_cast<std::ptrdiff_t>(layout.Offset(sector)));
    const bool clean = best->Status == 0 && !best->WeakOffset;
    image.States[n - 1] = clean ? sect_ok_status : sect_bad_status;
    image.Kept[n - 1] = true;
  }
  image.Bytes = std::move(sectors);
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
  if (start + layout.SectorLength(n) > Bytes.size()) return {};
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
  const bool read = kind == image_atx   ? ReadAtxSectors(result, error)
                    : kind == image_atr ? ReadAtr(result, error)
                                        : ReadXfd(result, error);
  if (!read) return false;
  result.Format = FormatFor(result.SectorSize, result.Counted);
  image = std::move(result);
  return true;
}

std::string AtxWriteRefusal(const std::string& path) {
  return path +
         ": an ATX image of a copy-protected disk: a stock drive cannot write its duplicate, weak "
         "or damaged sectors; nothing written";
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
  // The signature decides; a name ending in .atx without one is read as ATX (and refused with
  // the ATX reader's reason) unless it holds an ATR's.
  const bool atrSignature = bytes.size() >= 2 && (bytes[0] | (bytes[1] << 8)) == sio::kAtrSignature;
  const TImageKind kind =
      LooksLikeAtx(bytes) || (IsAtxName(path) && !atrSignature) ? image_atx : TAtr::KindOf(path);
  if (!ReadImage(std::move(bytes), kind, image, why)) {
    const char* name = kind == image_atx ? "ATX" : kind == image_xfd ? "XFD" : "ATR";
    error = path + ": not a usable " + std::string(name) + " image: " + why;
    return false;
  }
  return true;
}

}  // namespace archive
