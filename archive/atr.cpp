#include "archive/atr.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Errors.h"

namespace archive {
namespace {

constexpr size_t HeaderSize = 16;
constexpr uint16_t Signature = 0x0296;
constexpr uint16_t BootSectorSize = 128;

void PutWord(std::vector<uint8_t>& image, size_t at, uint16_t value) {
  image[at] = static_cast<uint8_t>(value & 0xFF);
  image[at + 1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace

TAtr::TAtr(const std::string& fileName, const std::string& density) {
  if (density == "ED") {
    SectorSize = 128;
    SectorCount = 1040;
    ShortBootSectors = false;
  } else if (density == "DD") {
    SectorSize = 256;
    SectorCount = 720;
    ShortBootSectors = true;
  } else {
    SectorSize = 128;
    SectorCount = 720;
    ShortBootSectors = false;
  }
  CreateImage(fileName);
}

TAtr::~TAtr() {
  try {
    Close();
  } catch (...) {
    // A destructor must not throw; callers that need the outcome call Close themselves.
  }
}

void TAtr::CreateImage(const std::string& fileName) {
  FileName = fileName;
  ImageFile = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (ImageFile < 0) {
    throw platform::EFCreateError("Unable to create file \"" + fileName +
                                  "\": " + std::strerror(errno));
  }
  try {
    Image.assign(SectorPlace(SectorCount) + SectorLength(SectorCount), 0);
  } catch (...) {
    ::close(ImageFile);
    ImageFile = -1;
    throw;
  }
  WriteHeader();
  Position = HeaderSize;
  NextSector = 1;
}

void TAtr::WriteHeader() {
  // The paragraph count follows the data actually held, so that a sector written beyond the
  // standard geometry is still inside the image as every reader sees it.
  const size_t paragraphs = (Image.size() - HeaderSize) / 16;
  PutWord(Image, 0, Signature);
  PutWord(Image, 2, static_cast<uint16_t>(paragraphs & 0xFFFF));
  PutWord(Image, 4, SectorSize);
  Image[6] = static_cast<uint8_t>((paragraphs >> 16) & 0xFF);
  std::memset(Image.data() + 7, 0, HeaderSize - 7);
}

size_t TAtr::SectorPlace(uint16_t n) const {
  const size_t k = static_cast<size_t>(n) - 1;
  if (!ShortBootSectors) return HeaderSize + k * SectorSize;
  if (n < 4) return HeaderSize + k * BootSectorSize;
  return HeaderSize + 3 * BootSectorSize + (k - 3) * SectorSize;
}

uint16_t TAtr::SectorLength(uint16_t n) const {
  return ShortBootSectors && n < 4 ? BootSectorSize : SectorSize;
}

void TAtr::SeekSector(uint16_t n) {
  if (n == 0)
    throw platform::EProgramError("Sector = 0 is not allowed. Now, I am unpredictable. ;)");
  // Taken from n every time: after an unbroken run it is where the last write ended anyway, and
  // a sector handed over again after a gap still lands on its own place.
  Position = SectorPlace(n);
}

void TAtr::WriteSector(const uint8_t* data, uint16_t n) {
  if (Closed()) throw platform::EProgramError("ATR image \"" + FileName + "\" is already closed");
  SeekSector(n);
  const size_t length = SectorLength(n);
  if (Position + length > Image.size()) {
    Image.resize(Position + length, 0);
    WriteHeader();
  }
  std::memcpy(Image.data() + Position, data, length);
  Position += length;
  ++NextSector;
}

void TAtr::Abandon() {
  if (Closed()) return;
  ::close(ImageFile);
  ImageFile = -1;
  std::vector<uint8_t>().swap(Image);
  Position = 0;
}

void TAtr::Close() {
  if (Closed()) return;
  std::string error;
  if (!Image.empty()) {
    ssize_t written = -1;
    do {
      written = ::write(ImageFile, Image.data(), Image.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0) {
      error = std::strerror(errno);
    } else if (static_cast<size_t>(written) != Image.size()) {
      error = "wrote " + std::to_string(written) + " of " + std::to_string(Image.size()) + " bytes";
    }
  }
  if (::close(ImageFile) != 0 && error.empty()) error = std::strerror(errno);
  ImageFile = -1;
  std::vector<uint8_t>().swap(Image);
  Position = 0;
  if (!error.empty()) {
    throw platform::EWriteError("Unable to write file \"" + FileName + "\": " + error);
  }
}

}  // namespace archive
