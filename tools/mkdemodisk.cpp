// pelmo_mkdemodisk DEMODISK_DIR OUT: writes the built-in demo disk, a single-density ATR image
// (720 sectors of 128 bytes) with an Atari DOS 2 file system holding every file of the
// directory: boot sectors 1 to 3, VTOC at 360, directory at 361 to 368, files from sector 4 on,
// each sector carrying the file number, the next sector and its byte count in its last 3 bytes.
// Text files get the Atari end of line (0x9B) for each line feed. Unused sectors stay zero.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "sio/Geometry.h"
#include "tools/WriteBlob.h"

namespace {

constexpr int kSectorSize = sio::kSingleDensity.SectorSize;
constexpr int kSectorCount = static_cast<int>(sio::kSingleDensity.Total());
constexpr int kDataPerSector = 125;
constexpr int kVtocSector = 360;
constexpr int kFirstDirSector = 361;
constexpr int kDirSectors = 8;
constexpr int kMaxFiles = 64;
constexpr int kUsableSectors = 707;  // 719 in the map, less 3 boot sectors, VTOC and directory
constexpr uint8_t kEndOfLine = 0x9B;

struct TFile {
  std::string Name;  // 8 characters, blank padded
  std::string Ext;   // 3 characters, blank padded
  std::vector<uint8_t> Data;
};

// "README.TXT" -> "README  ", "TXT"; false for a name DOS 2 cannot hold.
bool DosName(const std::string& fileName, std::string& name, std::string& ext) {
  const size_t dot = fileName.find('.');
  name = fileName.substr(0, dot);
  ext = dot == std::string::npos ? "" : fileName.substr(dot + 1);
  auto valid = [](const std::string& part, size_t max) {
    if (part.size() > max) return false;
    return std::all_of(part.begin(), part.end(), [](unsigned char c) {
      return std::isupper(c) != 0 || std::isdigit(c) != 0;
    });
  };
  if (name.empty() || std::isupper(static_cast<unsigned char>(name[0])) == 0) return false;
  if (!valid(name, 8) || !valid(ext, 3)) return false;
  name.resize(8, ' ');
  ext.resize(3, ' ');
  return true;
}

std::array<uint8_t, kSectorSize> BootSector(int n) {
  std::array<uint8_t, kSectorSize> s{};
  if (n == 1) {
    // Boot record: flags, sector count, load address $0700, init address $0707, then the
    // boot continuation at $0706: CLC, RTS (success, nothing more to load).
    const uint8_t head[] = {0x00, 0x03, 0x00, 0x07, 0x07, 0x07, 0x18, 0x60};
    std::copy(std::begin(head), std::end(head), s.begin());
  }
  const std::string text = n == 1   ? "PELMO DEMO DISK, NO DOS ON IT."
                           : n == 2 ? "READ ITS FILES WITH ANY DOS 2."
                                    : "MADE BY PELMO_MKDEMODISK.";
  std::copy(text.begin(), text.end(), s.begin() + 16);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: pelmo_mkdemodisk DEMODISK_DIR OUT\n";
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path dir = argv[1];
  std::error_code ec;
  std::vector<fs::path> paths;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
    if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') {
      paths.push_back(entry.path());
    }
  }
  if (ec) {
    std::cerr << dir.string() << ": " << ec.message() << "\n";
    return 1;
  }
  std::sort(paths.begin(), paths.end());
  if (paths.size() > kMaxFiles) {
    std::cerr << dir.string() << ": more than " << kMaxFiles << " files\n";
    return 1;
  }

  std::vector<TFile> files;
  for (const fs::path& path : paths) {
    TFile file;
    if (!DosName(path.filename().string(), file.Name, file.Ext)) {
      std::cerr << path.string() << ": not a DOS 2 file name (A-Z, 0-9, 8.3, a letter first)\n";
      return 1;
    }
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> raw((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
    if (!in.eof() && in.fail()) {
      std::cerr << path.string() << ": cannot read\n";
      return 1;
    }
    for (char c : raw) file.Data.push_back(c == '\n' ? kEndOfLine : static_cast<uint8_t>(c));
    files.push_back(std::move(file));
  }

  std::vector<uint8_t> disk(size_t{kSectorCount} * kSectorSize, 0);
  auto sector = [&disk](int n) { return disk.begin() + (n - 1) * kSectorSize; };
  for (int n = 1; n <= 3; ++n) {
    const auto boot = BootSector(n);
    std::copy(boot.begin(), boot.end(), sector(n));
  }

  std::vector<bool> used(kSectorCount, false);  // by sector number, 0 to 719
  for (int n = 0; n <= 3; ++n) used[n] = true;
  for (int n = kVtocSector; n < kFirstDirSector + kDirSectors; ++n) used[n] = true;

  int next = 4;
  auto allocate = [&]() {
    while (next < kSectorCount && used[next]) ++next;
    if (next >= kSectorCount) return 0;
    used[next] = true;
    return next;
  };
  int fileSectors = 0;
  for (size_t f = 0; f < files.size(); ++f) {
    const TFile& file = files[f];
    const size_t count =
        std::max<size_t>(1, (file.Data.size() + kDataPerSector - 1) / kDataPerSector);
    std::vector<int> chain;
    for (size_t i = 0; i < count; ++i) {
      const int n = allocate();
      if (n == 0) {
        std::cerr << dir.string() << ": the files do not fit on a single-density disk\n";
        return 1;
      }
      chain.push_back(n);
    }
    for (size_t i = 0; i < count; ++i) {
      auto s = sector(chain[i]);
      const size_t begin = i * kDataPerSector;
      const size_t bytes = std::min<size_t>(kDataPerSector, file.Data.size() - begin);
      std::copy_n(file.Data.begin() + static_cast<ptrdiff_t>(begin), bytes, s);
      const int link = i + 1 < count ? chain[i + 1] : 0;
      s[125] = static_cast<uint8_t>((f << 2) | (link >> 8));
      s[126] = static_cast<uint8_t>(link & 0xFF);
      s[127] = static_cast<uint8_t>(bytes);
    }
    auto entry = sector(kFirstDirSector + static_cast<int>(f / 8)) + (f % 8) * 16;
    entry[0] = 0x42;  // in use, made by DOS 2
    entry[1] = static_cast<uint8_t>(count & 0xFF);
    entry[2] = static_cast<uint8_t>(count >> 8);
    entry[3] = static_cast<uint8_t>(chain[0] & 0xFF);
    entry[4] = static_cast<uint8_t>(chain[0] >> 8);
    std::copy(file.Name.begin(), file.Name.end(), entry + 5);
    std::copy(file.Ext.begin(), file.Ext.end(), entry + 13);
    fileSectors += static_cast<int>(count);
  }

  auto vtoc = sector(kVtocSector);
  const int free = kUsableSectors - fileSectors;
  vtoc[0] = 2;
  vtoc[1] = kUsableSectors & 0xFF;
  vtoc[2] = kUsableSectors >> 8;
  vtoc[3] = static_cast<uint8_t>(free & 0xFF);
  vtoc[4] = static_cast<uint8_t>(free >> 8);
  for (int n = 0; n < kSectorCount; ++n) {
    if (!used[n]) vtoc[10 + n / 8] |= static_cast<uint8_t>(0x80 >> (n % 8));
  }

  const auto header = sio::AtrHeader(kSectorSize, disk.size());
  std::vector<uint8_t> atr(header.begin(), header.end());
  atr.insert(atr.end(), disk.begin(), disk.end());

  return WriteBlob(argv[2], atr);
}
