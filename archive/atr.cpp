#include "archive/atr.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/Errors.h"
#include "platform/Files.h"

namespace archive {
namespace {

constexpr size_t AtrHeaderSize = 16;
constexpr uint16_t Signature = 0x0296;
constexpr uint16_t BootSectorSize = 128;

void PutWord(std::vector<uint8_t>& image, size_t at, uint16_t value) {
  image[at] = static_cast<uint8_t>(value & 0xFF);
  image[at + 1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace

TImageGeometry TAtr::DensityGeometry(const std::string& density) {
  if (density == "ED") return {128, 1040, false};
  if (density == "DD") return {256, 720, true};
  return {128, 720, false};
}

TImageKind TAtr::KindOf(const std::string& fileName) {
  std::string ext = platform::TextOf(platform::PathOf(fileName).extension());
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".xfd" ? image_xfd : image_atr;
}

TAtr::TAtr(TImageGeometry geometry, TImageKind kind)
    : SectorSize(geometry.SectorSize),
      SectorCount(geometry.SectorCount),
      ShortBootSectors(geometry.ShortBootSectors),
      Kind(kind) {
  CreateImage();
}

TAtr::TAtr(const std::string& fileName, const std::string& density)
    : TAtr(DensityGeometry(density), image_atr) {
  // Nothing is created yet (an existing file keeps its content until Close), but a file that
  // could never be written is said now.
  std::filesystem::path folder = platform::PathOf(fileName).parent_path();
  if (folder.empty()) folder = ".";
  if (std::string reason; !platform::CanCreateIn(platform::TextOf(folder), reason)) {
    throw platform::EFCreateError("Unable to create file \"" + fileName + "\": " + reason);
  }
  FileName = fileName;
}

TAtr::~TAtr() {
  try {
    Close();
  } catch (...) {
    // A destructor must not throw; callers that need the outcome call Close themselves.
  }
}

void TAtr::CreateImage() {
  Image.assign(SectorPlace(SectorCount) + SectorLength(SectorCount), 0);
  if (Kind == image_atr) WriteHeader();
  Position = HeaderBytes();
  NextSector = 1;
}

void TAtr::WriteHeader() {
  // The paragraph count follows the data actually held, so that a sector written beyond the
  // standard geometry is still inside the image as every reader sees it.
  const size_t paragraphs = (Image.size() - AtrHeaderSize) / 16;
  PutWord(Image, 0, Signature);
  PutWord(Image, 2, static_cast<uint16_t>(paragraphs & 0xFFFF));
  PutWord(Image, 4, SectorSize);
  Image[6] = static_cast<uint8_t>((paragraphs >> 16) & 0xFF);
  std::memset(Image.data() + 7, 0, AtrHeaderSize - 7);
}

size_t TAtr::SectorPlace(uint16_t n) const {
  const size_t k = static_cast<size_t>(n) - 1;
  if (!ShortBootSectors) return HeaderBytes() + k * SectorSize;
  if (n < 4) return HeaderBytes() + k * BootSectorSize;
  return HeaderBytes() + 3 * BootSectorSize + (k - 3) * SectorSize;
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
    if (Kind == image_atr) WriteHeader();
  }
  std::memcpy(Image.data() + Position, data, length);
  Position += length;
  ++NextSector;
}

bool TAtr::SaveTo(const std::string& path, std::string& error) const {
  return platform::ReplaceFile(path, Image, error);
}

void TAtr::Abandon() {
  if (Closed()) return;
  Done = true;
  std::vector<uint8_t>().swap(Image);
  Position = 0;
}

void TAtr::Close() {
  if (Closed()) return;
  Done = true;
  std::string error;
  const bool written = FileName.empty() || SaveTo(FileName, error);
  std::vector<uint8_t>().swap(Image);
  Position = 0;
  if (!written) {
    throw platform::EWriteError("Unable to write file \"" + FileName + "\": " + error);
  }
}

}  // namespace archive
