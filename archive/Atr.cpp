#include "archive/Atr.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/Errors.h"
#include "platform/Files.h"

namespace archive {
namespace {

constexpr size_t kAtrHeaderSize = sio::kAtrHeaderBytes;

}  // namespace

sio::TDiskGeometry TAtr::DensityGeometry(const std::string& density) {
  // The density texts a drive's status gives; any other name is single density.
  if (density == "ED") return sio::kEnhancedDensity;
  if (density == "DD") return sio::kDoubleDensity;
  return sio::kSingleDensity;
}

TImageKind TAtr::KindOf(const std::string& fileName) {
  std::string ext = platform::TextOf(platform::PathOf(fileName).extension());
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".xfd" ? image_xfd : image_atr;
}

TAtr::TAtr(const sio::TDiskGeometry& geometry, TImageKind kind)
    : Geometry(geometry),
      SectorSize(geometry.SectorSize),
      SectorCount(static_cast<uint16_t>(geometry.Total())),
      ShortBootSectors(geometry.ShortBootSectors()),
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
  const auto header = sio::AtrHeader(SectorSize, Image.size() - kAtrHeaderSize);
  std::copy(header.begin(), header.end(), Image.begin());
}

size_t TAtr::SectorPlace(uint16_t n) const { return HeaderBytes() + Geometry.Offset(n); }

uint16_t TAtr::SectorLength(uint16_t n) const { return Geometry.SectorLength(n); }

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
