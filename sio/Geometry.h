#pragma once
// TDiskGeometry: the shape of a disk as a drive reports it and an image keeps it: tracks of
// sectors on one or two sides, every sector of one size but the boot sectors 1 to 3, which hold
// 128 bytes on a disk of 256-byte sectors (on the bus, and in an ATR or XFD file alike). Beside
// it the two blocks that carry a geometry: the drive's 12-byte PERCOM block and the 16-byte ATR
// header. Header-only and free of the other layers: the host tools and the tests use it too.
// Trap: sectors are numbered from 1, and Offset counts from the start of the sector data, not of
// a file (an ATR file adds its 16-byte header in front).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace sio {

// The first three sectors hold the boot record; on a disk of 256-byte sectors they are short.
inline constexpr uint16_t kBootSectors = 3;
inline constexpr uint16_t kShortBootSectorSize = 128;

struct TDiskGeometry {
  uint8_t Tracks = 0;
  uint16_t SectorsPerTrack = 0;
  uint8_t Sides = 1;  // 1 or 2
  uint16_t SectorSize = 0;
  uint16_t BootSectorSize = 0;  // of sectors 1 to 3

  // A geometry as the drives make it: the boot sectors of a disk of 256-byte sectors are 128
  // bytes long, those of any other disk as long as its other sectors.
  static constexpr TDiskGeometry Of(uint8_t tracks, uint16_t sectorsPerTrack, uint16_t sectorSize,
                                    uint8_t sides = 1) {
    return {tracks, sectorsPerTrack, sides, sectorSize,
            sectorSize == 256 ? kShortBootSectorSize : sectorSize};
  }
  // A geometry of total sectors with no tracks of its own (an image that fits no drive's
  // format): one track of them. Boot sectors as Of makes them unless fullBoot.
  static constexpr TDiskGeometry OfSectors(uint32_t total, uint16_t sectorSize,
                                           bool fullBoot = false) {
    TDiskGeometry geometry = Of(1, static_cast<uint16_t>(total), sectorSize);
    if (fullBoot) geometry.BootSectorSize = sectorSize;
    return geometry;
  }

  constexpr uint32_t Total() const { return uint32_t{Tracks} * SectorsPerTrack * Sides; }
  constexpr bool ShortBootSectors() const { return BootSectorSize != SectorSize; }
  // The bytes of sector n (n from 1).
  constexpr uint16_t SectorLength(uint32_t n) const {
    return n <= kBootSectors ? BootSectorSize : SectorSize;
  }
  // Where sector n (n from 1) begins in the sector data.
  constexpr size_t Offset(uint32_t n) const {
    const size_t k = n - size_t{1};
    if (k < kBootSectors) return k * BootSectorSize;
    return size_t{kBootSectors} * BootSectorSize + (k - kBootSectors) * SectorSize;
  }
  // The bytes of the sector data of the first sectors sectors.
  constexpr size_t DataBytes(uint32_t sectors) const {
    return sectors == 0 ? 0 : Offset(sectors) + SectorLength(sectors);
  }
  constexpr size_t DataBytes() const { return DataBytes(Total()); }
  // Tracks, sectors per track and the sector size: the geometry a drive formats and reports.
  constexpr bool SameFormat(const TDiskGeometry& other) const {
    return Tracks == other.Tracks && SectorsPerTrack == other.SectorsPerTrack &&
           Sides == other.Sides && SectorSize == other.SectorSize;
  }
  constexpr bool operator==(const TDiskGeometry&) const = default;
};

// The standard formats of the 810 and 1050, of a doubler, and of a two-sided drive (the
// XF551's, a PERCOM drive's 360 KB disk: the second side's sectors follow the first's).
inline constexpr TDiskGeometry kSingleDensity = TDiskGeometry::Of(40, 18, 128);
inline constexpr TDiskGeometry kEnhancedDensity = TDiskGeometry::Of(40, 26, 128);
inline constexpr TDiskGeometry kDoubleDensity = TDiskGeometry::Of(40, 18, 256);
inline constexpr TDiskGeometry kQuadDensity = TDiskGeometry::Of(40, 18, 256, 2);

// "SD", "ED", "DD" or "QD" for a standard format, else empty.
constexpr std::string_view DensityName(const TDiskGeometry& geometry) {
  if (geometry.SameFormat(kSingleDensity)) return "SD";
  if (geometry.SameFormat(kEnhancedDensity)) return "ED";
  if (geometry.SameFormat(kDoubleDensity)) return "DD";
  if (geometry.SameFormat(kQuadDensity)) return "QD";
  return {};
}
// The standard format of a density name; Tracks 0 for any other name.
constexpr TDiskGeometry DensityGeometry(std::string_view name) {
  if (name == "SD") return kSingleDensity;
  if (name == "ED") return kEnhancedDensity;
  if (name == "DD") return kDoubleDensity;
  if (name == "QD") return kQuadDensity;
  return {};
}

// ---- the PERCOM block: a drive's format, 12 bytes, its two 16-bit numbers high byte first ----

inline constexpr size_t kPercomBytes = 12;
// Byte 5, the recording method: bit 2 set is MFM (double and enhanced density).
inline constexpr uint8_t kPercomMfm = 0x04;

// The block with its numbers in host order.
struct TPercom {
  uint8_t Tracks = 0;
  uint8_t StepRate = 0;
  uint16_t SectorsPerTrack = 0;
  uint8_t Sides = 0;    // number of sides minus one
  uint8_t Density = 0;  // bit 2: MFM
  uint16_t BytesPerSector = 0;
  uint8_t Reserved[4] = {0, 0, 0, 0};
};

constexpr std::array<uint8_t, kPercomBytes> PackPercom(const TPercom& block) {
  return {block.Tracks,
          block.StepRate,
          static_cast<uint8_t>(block.SectorsPerTrack >> 8),
          static_cast<uint8_t>(block.SectorsPerTrack & 0xFF),
          block.Sides,
          block.Density,
          static_cast<uint8_t>(block.BytesPerSector >> 8),
          static_cast<uint8_t>(block.BytesPerSector & 0xFF),
          block.Reserved[0],
          block.Reserved[1],
          block.Reserved[2],
          block.Reserved[3]};
}

constexpr TPercom UnpackPercom(std::span<const uint8_t, kPercomBytes> bytes) {
  TPercom block;
  block.Tracks = bytes[0];
  block.StepRate = bytes[1];
  block.SectorsPerTrack = static_cast<uint16_t>(bytes[2] << 8 | bytes[3]);
  block.Sides = bytes[4];
  block.Density = bytes[5];
  block.BytesPerSector = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  for (size_t i = 0; i < 4; ++i) block.Reserved[i] = bytes[8 + i];
  return block;
}

// The geometry of one side of the disk a block describes; the block's sides are read by the
// caller that reads them.
constexpr TDiskGeometry OneSideOf(const TPercom& block) {
  return TDiskGeometry::Of(block.Tracks, block.SectorsPerTrack, block.BytesPerSector);
}
// The geometry of the whole disk a block describes, every side of it (byte 4 is sides minus
// one; a block that says more than two is taken for two, the most a drive has).
constexpr TDiskGeometry GeometryOf(const TPercom& block) {
  return TDiskGeometry::Of(block.Tracks, block.SectorsPerTrack, block.BytesPerSector,
                           block.Sides == 0 ? 1 : 2);
}

// base with the format of geometry in it: tracks, sectors per track, sides, sector size, and
// MFM for every format but single density's.
constexpr TPercom PercomOf(const TDiskGeometry& geometry, TPercom base = {}) {
  base.Tracks = geometry.Tracks;
  base.SectorsPerTrack = geometry.SectorsPerTrack;
  base.Sides = static_cast<uint8_t>(geometry.Sides > 0 ? geometry.Sides - 1 : 0);
  base.BytesPerSector = geometry.SectorSize;
  base.Density = static_cast<uint8_t>(
      geometry.SameFormat(kSingleDensity) ? base.Density & ~kPercomMfm : base.Density | kPercomMfm);
  return base;
}

// ---- the ATR header: 16 bytes in front of the sector data, numbers little-endian ----

inline constexpr size_t kAtrHeaderBytes = 16;
inline constexpr uint16_t kAtrSignature = 0x0296;

// The header of an ATR file holding dataBytes of sector data in sectors of sectorSize bytes:
// the signature, the data's 16-byte paragraphs (low 16 bits at offset 2, the high byte at 6),
// the sector size at 4; every other byte 0.
constexpr std::array<uint8_t, kAtrHeaderBytes> AtrHeader(uint16_t sectorSize, size_t dataBytes) {
  const size_t paragraphs = dataBytes / 16;
  std::array<uint8_t, kAtrHeaderBytes> header{};
  header[0] = static_cast<uint8_t>(kAtrSignature & 0xFF);
  header[1] = static_cast<uint8_t>(kAtrSignature >> 8);
  header[2] = static_cast<uint8_t>(paragraphs & 0xFF);
  header[3] = static_cast<uint8_t>((paragraphs >> 8) & 0xFF);
  header[4] = static_cast<uint8_t>(sectorSize & 0xFF);
  header[5] = static_cast<uint8_t>(sectorSize >> 8);
  header[6] = static_cast<uint8_t>((paragraphs >> 16) & 0xFF);
  return header;
}

// What an ATR header says: its signature, the sector size, and the sector data's length.
struct TAtrHeader {
  uint16_t Signature = 0;
  uint16_t SectorSize = 0;
  size_t DataBytes = 0;
  bool Valid() const { return Signature == kAtrSignature; }
};

// The header at the start of file; Signature 0 when the file is shorter than a header.
constexpr TAtrHeader ReadAtrHeader(std::span<const uint8_t> file) {
  TAtrHeader header;
  if (file.size() < kAtrHeaderBytes) return header;
  header.Signature = static_cast<uint16_t>(file[0] | file[1] << 8);
  header.SectorSize = static_cast<uint16_t>(file[4] | file[5] << 8);
  header.DataBytes = (size_t{file[2]} | size_t{file[3]} << 8 | size_t{file[6]} << 16) * 16;
  return header;
}

}  // namespace sio
