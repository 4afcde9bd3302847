#pragma once
// TAtr: the image of one disk, built in memory and written to its file in one piece: an ATR image
// (a 16-byte header, then the sectors) or a raw XFD image (the sectors alone). Writing goes
// through a temporary file renamed over the target, so the target holds its old content until
// the whole new image is on the disk. Sectors come in ascending order and may be skipped; a
// skipped place stays 0.
// Trap: with short boot sectors (256-byte disks) sectors 1..3 are 128 bytes long; WriteSector
// then reads only 128 bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sio/Geometry.h"

namespace archive {

// image_atx is read only (ImageReader.h): the sectors of an ATX file as a disk gets them.
enum TImageKind : uint8_t { image_atr, image_xfd, image_atx };

class TAtr {
 public:
  // The geometry of a density name: "ED" 1040 x 128, "DD" 720 x 256 (short boot sectors), any
  // other name "SD" 720 x 128.
  static sio::TDiskGeometry DensityGeometry(const std::string& density);
  // The image kind a file name asks for: ".xfd" (in any letter case) is XFD, anything else ATR.
  static TImageKind KindOf(const std::string& fileName);

  // An image of geometry in memory, all zero; nothing is written until SaveTo.
  explicit TAtr(const sio::TDiskGeometry& geometry, TImageKind kind = image_atr);
  // An ATR image of a density name for fileName, written by Close. A file that could not be
  // written there (its folder missing or not writable) raises platform::EFCreateError now.
  TAtr(const std::string& fileName, const std::string& density);
  // Writes the image if Close has not run; an error here is swallowed, so call Close to know.
  virtual ~TAtr();
  TAtr(const TAtr&) = delete;
  TAtr& operator=(const TAtr&) = delete;

  // Puts sector n (from 1) into the image: 128 bytes from data for a short boot sector, else
  // SectorSize bytes. Sector 0 raises platform::EProgramError. A sector beyond SectorCount is
  // kept; the image grows and its header counts it.
  void WriteSector(const uint8_t* data, uint16_t n);
  // Moves the write position to the place of sector n; sector 0 raises platform::EProgramError.
  void SeekSector(uint16_t n);
  // Writes the whole image to path (a temporary file beside it, synced and renamed over it).
  // False with a one-line reason; path is then as it was.
  bool SaveTo(const std::string& path, std::string& error) const;
  // For an image made with a file name: SaveTo that file; a failure raises platform::EWriteError.
  // Runs once; later calls do nothing.
  void Close();
  // Drops the image without writing it. Later calls, and Close and the destructor after it, do
  // nothing.
  void Abandon();
  bool Closed() const { return Done; }

  // Byte offset of sector n (n >= 1) in the file.
  size_t SectorPlace(uint16_t n) const;
  // Length of sector n in the file.
  uint16_t SectorLength(uint16_t n) const;

  std::vector<uint8_t> Image;  // what the file will hold: the header (ATR only) and the sectors
  size_t Position = 0;         // write position in Image
  sio::TDiskGeometry Geometry;
  uint16_t SectorSize = 128;
  uint16_t SectorCount = 720;
  uint16_t NextSector = 1;  // sectors written so far, plus one
  bool ShortBootSectors = false;
  TImageKind Kind = image_atr;

 private:
  void CreateImage();
  void WriteHeader();
  size_t HeaderBytes() const { return Kind == image_atr ? 16 : 0; }

  std::string FileName;  // empty: written only by SaveTo
  bool Done = false;
};

}  // namespace archive
