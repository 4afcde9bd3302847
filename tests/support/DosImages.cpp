#include "tests/support/DosImages.h"

#include <algorithm>
#include <stdexcept>

namespace testsupport {
namespace {

constexpr uint16_t kVtoc = 360;
constexpr uint16_t kDirectory = 361;

void Put16(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value & 0xFF);
  at[1] = static_cast<uint8_t>(value >> 8);
}

void PutName(uint8_t* at, const std::string& name, size_t nameBytes) {
  const size_t dot = name.find('.');
  const std::string base = name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  for (size_t i = 0; i < nameBytes; ++i) at[i] = i < base.size() ? base[i] : ' ';
  for (size_t i = 0; i < 3; ++i) at[nameBytes + i] = i < ext.size() ? ext[i] : ' ';
}

// The files of one directory, and the directories in it.
struct TTree {
  std::vector<const TDiskFile*> Files;
  std::map<std::string, TTree> Directories;
  std::vector<std::string> Order;  // names, files and directories, as given
};

TTree TreeOf(const std::vector<TDiskFile>& files) {
  TTree root;
  for (const TDiskFile& file : files) {
    TTree* tree = &root;
    std::string rest = file.Path;
    for (size_t slash = rest.find('/'); slash != std::string::npos; slash = rest.find('/')) {
      const std::string name = rest.substr(0, slash);
      if (tree->Directories.count(name) == 0) tree->Order.push_back("/" + name);
      tree = &tree->Directories[name];
      rest = rest.substr(slash + 1);
    }
    tree->Files.push_back(&file);
    tree->Order.push_back(rest);
  }
  return root;
}

class TWriter {
 public:
  TWriter(TDosFlavour flavour, const sio::TDiskGeometry& geometry) : Flavour(flavour) {
    Image.Geometry = geometry;
    const size_t data = geometry.DataBytes();
    Image.File.assign(sio::kAtrHeaderBytes + data, 0);
    const auto header = sio::AtrHeader(geometry.SectorSize, data);
    std::copy(header.begin(), header.end(), Image.File.begin());
    Used.assign(geometry.Total() + 1, false);
    for (uint16_t n = 1; n <= 3; ++n) Used[n] = true;
  }

  TDosImage Dos2(const std::vector<TDiskFile>& files);
  TDosImage Sparta(const std::vector<TDiskFile>& files);

 private:
  uint16_t Size() const { return Image.Geometry.SectorSize; }
  uint16_t Next() {
    for (uint32_t n = 4; n < Used.size(); ++n) {
      if (!Used[n]) {
        Used[n] = true;
        return static_cast<uint16_t>(n);
      }
    }
    throw std::runtime_error("the disk is full");
  }
  void Dos2Directory(const TTree& tree, uint16_t first, const std::string& prefix);
  // A DOS 2 chain of data, its file number number; its sectors.
  std::vector<uint16_t> Dos2Chain(const std::vector<uint8_t>& data, uint32_t number);
  // A SpartaDOS file of data: its first sector map.
  uint16_t SpartaFile(const std::vector<uint8_t>& data, const std::string& path);
  std::vector<uint8_t> SpartaDirectory(const TTree& tree, const std::string& name,
                                       const std::string& prefix);
  bool Wide() const { return Flavour == flavour_mydos && Image.Geometry.Total() > 1023; }

  TDosFlavour Flavour;
  TDosImage Image;
  std::vector<bool> Used;
};

std::vector<uint16_t> TWriter::Dos2Chain(const std::vector<uint8_t>& data, uint32_t number) {
  const size_t per = Size() - 3U;
  const size_t count = std::max<size_t>(1, (data.size() + per - 1) / per);
  std::vector<uint16_t> sectors;
  for (size_t i = 0; i < count; ++i) sectors.push_back(Next());
  for (size_t i = 0; i < count; ++i) {
    uint8_t* s = Image.Sector(sectors[i]);
    const size_t from = i * per;
    const size_t bytes = std::min(per, data.size() - std::min(data.size(), from));
    std::copy(data.begin() + static_cast<long>(from),
              data.begin() + static_cast<long>(from + bytes), s);
    const uint32_t next = i + 1 < count ? sectors[i + 1] : 0;
    s[Size() - 3] = static_cast<uint8_t>(Wide() ? next >> 8 : (number << 2) | (next >> 8));
    s[Size() - 2] = static_cast<uint8_t>(next & 0xFF);
    s[Size() - 1] = static_cast<uint8_t>(bytes);
  }
  return sectors;
}

void TWriter::Dos2Directory(const TTree& tree, uint16_t first, const std::string& prefix) {
  uint32_t number = 0;
  size_t file = 0;
  for (const std::string& name : tree.Order) {
    uint8_t* entry = Image.Sector(static_cast<uint16_t>(first + number / 8)) + (number % 8) * 16;
    if (name[0] == '/') {
      // A MyDOS subdirectory: 8 sectors in a row.
      uint16_t start = 0;
      for (uint32_t n = 4; n + 7 < Used.size() && start == 0; ++n) {
        if (std::none_of(Used.begin() + n, Used.begin() + n + 8, [](bool u) { return u; })) {
          start = static_cast<uint16_t>(n);
        }
      }
      std::fill(Used.begin() + start, Used.begin() + start + 8, true);
      entry[0] = 0x10;
      Put16(entry + 1, 8);
      Put16(entry + 3, start);
      PutName(entry + 5, name.substr(1), 8);
      Dos2Directory(tree.Directories.at(name.substr(1)), start, prefix + name.substr(1) + "/");
    } else {
      const TDiskFile& source = *tree.Files[file++];
      const std::vector<uint16_t> chain = Dos2Chain(source.Bytes, number);
      Image.Sectors[source.Path] = chain;
      entry[0] = static_cast<uint8_t>(Wide() ? 0x46 : 0x42);
      Put16(entry + 1, static_cast<uint32_t>(chain.size()));
      Put16(entry + 3, chain[0]);
      PutName(entry + 5, name, 8);
    }
    ++number;
  }
}

TDosImage TWriter::Dos2(const std::vector<TDiskFile>& files) {
  const uint32_t total = Image.Geometry.Total();
  // DOS 2.5 lays out a disk of 720 sectors as DOS 2.0S does.
  if (Flavour == flavour_dos25 && total < 1024) Flavour = flavour_dos20;
  // MyDOS's VTOC reaches down from 360 as far as its bitmap needs.
  uint32_t vtocs = 1;
  if (Flavour == flavour_mydos) {
    const uint32_t bits = total + 1;
    const uint32_t first = (Size() - 10U) * 8;
    if (bits > first) vtocs += (bits - first + Size() * 8U - 1) / (Size() * 8U);
  }
  for (uint32_t k = 0; k < vtocs; ++k) Used[kVtoc - k] = true;
  for (uint16_t n = kDirectory; n < kDirectory + 8; ++n) Used[n] = true;
  if (Flavour == flavour_dos25) Used[1024] = true;
  // DOS 2.0 never uses sector 720 (it numbers from 0); DOS 2.5 neither, nor 1024 up.
  if (Flavour != flavour_mydos) {
    for (uint32_t n = 720; n <= total; ++n)
      Used[n] = Flavour == flavour_dos20 || n == 720 || n >= 1024;
  }
  Dos2Directory(TreeOf(files), kDirectory, "");
  uint8_t* vtoc = Image.Sector(kVtoc);
  vtoc[0] = 2;
  const uint32_t usable = Flavour == flavour_dos20   ? 707
                          : Flavour == flavour_dos25 ? 1010
                                                     : total - 3 - vtocs - 8;
  Put16(vtoc + 1, usable);
  uint32_t freeLow = 0;
  uint32_t freeHigh = 0;
  for (uint32_t n = 1; n <= total; ++n) {
    if (Used[n]) continue;
    (n < 720 ? freeLow : freeHigh) += 1;
    if (Flavour == flavour_dos25 && n >= 720) continue;
    // The bitmap from byte 10 of 360, on into 359, 358, ... (MyDOS).
    const uint32_t bit = n + 80;
    const uint32_t byte = bit / 8;
    const uint32_t sector = byte < Size() ? kVtoc : kVtoc - 1 - (byte - Size()) / Size();
    const uint32_t at = byte < Size() ? byte : (byte - Size()) % Size();
    Image.Sector(static_cast<uint16_t>(sector))[at] |= static_cast<uint8_t>(0x80 >> (n % 8));
  }
  Put16(vtoc + 3, Flavour == flavour_dos25 ? freeLow : freeLow + freeHigh);
  if (Flavour == flavour_dos25) {
    uint8_t* second = Image.Sector(1024);
    std::copy(vtoc + 16, vtoc + 100, second);
    for (uint32_t n = 720; n < 1024; ++n) {
      if (!Used[n]) second[(n - 48) / 8] |= static_cast<uint8_t>(0x80 >> (n % 8));
    }
    Put16(second + 122, freeHigh);
  }
  return std::move(Image);
}

uint16_t TWriter::SpartaFile(const std::vector<uint8_t>& data, const std::string& path) {
  const size_t per = Size() / 2U - 2;
  const size_t count = (data.size() + Size() - 1) / Size();
  std::vector<uint16_t> sectors;
  std::vector<uint16_t> maps;
  for (size_t i = 0; i < std::max<size_t>(1, (count + per - 1) / per); ++i) maps.push_back(Next());
  for (size_t i = 0; i < count; ++i) sectors.push_back(Next());
  for (size_t m = 0; m < maps.size(); ++m) {
    uint8_t* map = Image.Sector(maps[m]);
    Put16(map, m + 1 < maps.size() ? maps[m + 1] : 0);
    Put16(map + 2, m > 0 ? maps[m - 1] : 0);
    for (size_t i = 0; i < per && m * per + i < count; ++i)
      Put16(map + 4 + 2 * i, sectors[m * per + i]);
  }
  for (size_t i = 0; i < count; ++i) {
    const size_t from = i * Size();
    const size_t bytes = std::min<size_t>(Size(), data.size() - from);
    std::copy(data.begin() + static_cast<long>(from),
              data.begin() + static_cast<long>(from + bytes), Image.Sector(sectors[i]));
  }
  Image.Sectors[path] = sectors;
  Image.Maps[path] = maps;
  return maps[0];
}

std::vector<uint8_t> TWriter::SpartaDirectory(const TTree& tree, const std::string& name,
                                              const std::string& prefix) {
  std::vector<uint8_t> bytes(23, 0);
  PutName(bytes.data() + 6, name, 8);
  size_t file = 0;
  for (const std::string& entryName : tree.Order) {
    std::vector<uint8_t> entry(23, 0);
    std::vector<uint8_t> data;
    std::string path;
    if (entryName[0] == '/') {
      path = prefix + entryName.substr(1);
      data = SpartaDirectory(tree.Directories.at(entryName.substr(1)), entryName.substr(1),
                             path + "/");
      entry[0] = 0x28;
    } else {
      path = tree.Files[file]->Path;
      data = tree.Files[file++]->Bytes;
      entry[0] = 0x08;
    }
    Put16(entry.data() + 1, SpartaFile(data, path));
    entry[3] = static_cast<uint8_t>(data.size() & 0xFF);
    entry[4] = static_cast<uint8_t>(data.size() >> 8 & 0xFF);
    entry[5] = static_cast<uint8_t>(data.size() >> 16);
    PutName(entry.data() + 6, entryName[0] == '/' ? entryName.substr(1) : entryName, 8);
    bytes.insert(bytes.end(), entry.begin(), entry.end());
  }
  bytes[3] = static_cast<uint8_t>(bytes.size() & 0xFF);
  bytes[4] = static_cast<uint8_t>(bytes.size() >> 8);
  return bytes;
}

TDosImage TWriter::Sparta(const std::vector<TDiskFile>& files) {
  const uint32_t total = Image.Geometry.Total();
  const uint32_t bitmaps = (total + 1 + Size() * 8U - 1) / (Size() * 8U);
  for (uint32_t k = 0; k < bitmaps; ++k) Used[4 + k] = true;
  const std::vector<uint8_t> root = SpartaDirectory(TreeOf(files), "MAIN", "");
  const uint16_t rootMap = SpartaFile(root, "");
  uint8_t* boot = Image.Sector(1);
  boot[1] = 3;
  boot[7] = 0x80;
  Put16(boot + 9, rootMap);
  Put16(boot + 11, total);
  uint32_t free = 0;
  for (uint32_t n = 1; n <= total; ++n) {
    if (Used[n]) continue;
    ++free;
    Image.Sector(static_cast<uint16_t>(4 + n / (Size() * 8U)))[n % (Size() * 8U) / 8] |=
        static_cast<uint8_t>(0x80 >> (n % 8));
  }
  Put16(boot + 13, free);
  boot[15] = static_cast<uint8_t>(bitmaps);
  Put16(boot + 16, 4);
  boot[31] = Size() == 128 ? 0x80 : 0x00;
  boot[32] = Flavour == flavour_spartax ? 0x21 : 0x20;
  return std::move(Image);
}

}  // namespace

uint8_t* TDosImage::Sector(uint16_t n) {
  return File.data() + sio::kAtrHeaderBytes + Geometry.Offset(n);
}

TDosImage MakeDosImage(TDosFlavour flavour, const sio::TDiskGeometry& geometry,
                       const std::vector<TDiskFile>& files) {
  TWriter writer(flavour, geometry);
  return flavour == flavour_sparta || flavour == flavour_spartax ? writer.Sparta(files)
                                                                 : writer.Dos2(files);
}

std::vector<uint8_t> Pattern(size_t length, uint8_t seed) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return bytes;
}

}  // namespace testsupport
