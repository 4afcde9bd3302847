#pragma once
// TAtr: an ATR image of one disk, built in memory and written to its file in one piece by Close
// (or, failing silently, by the destructor). The file is created empty at construction and stays
// empty until then. Sectors come in ascending order and may be skipped; a skipped place stays 0.
// Trap: in "DD" images sectors 1..3 are 128 bytes long; WriteSector then reads only 128 bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace archive {

class TAtr {
 public:
  // Geometry from the density name: "ED" 1040 x 128, "DD" 720 x 256 (short boot sectors), any
  // other name "SD" 720 x 128. A file that cannot be created raises platform::EFCreateError.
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
  // Writes the whole image in one write and closes the file; a short write or a failing close
  // raises platform::EWriteError. Runs once; later calls do nothing.
  void Close();
  // Closes the file without writing the image: what was created stays empty. Later calls, and
  // Close and the destructor after it, do nothing.
  void Abandon();
  bool Closed() const { return ImageFile < 0; }

  // Byte offset of sector n (n >= 1) in the file.
  size_t SectorPlace(uint16_t n) const;
  // Length of sector n in the file.
  uint16_t SectorLength(uint16_t n) const;

  std::vector<uint8_t> Image;  // header and sector data, as the file will hold it
  size_t Position = 0;         // write position in Image
  int ImageFile = -1;          // open from construction until Close
  uint16_t SectorSize = 128;
  uint16_t SectorCount = 720;
  uint16_t NextSector = 1;  // sectors written so far, plus one
  bool ShortBootSectors = false;

 private:
  void CreateImage(const std::string& fileName);
  void WriteHeader();

  std::string FileName;
};

}  // namespace archive
