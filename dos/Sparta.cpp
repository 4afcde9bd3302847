// SpartaDOS 2.x/3.x and SpartaDOS X. Where the layout comes from: the SpartaDOS X Reference
// Manual, chapter 7 ("SpartaDOS Disk Format", "Directory Structure"), and the BW-DOS manual,
// chapter 6, which describes the same format:
// - sector 1: byte 7 $80 (a SpartaDOS disk), 9-10 the main directory's first sector map, 11-12
//   the disk's sectors, 13-14 the free ones, 15 how many bitmap sectors, 16-17 the first of
//   them, 31 the sector size ($80: 128 bytes, $00: 256, $01: 512), 32 the version of the DOS
//   that formatted it ($11 SpartaDOS 1.1, $20 2.x and 3.x, $21 and up SpartaDOS X);
// - a sector map: the next map (0: the last), the previous one, then the file's data sectors in
//   order, every number two bytes, low first (a 0 is a sector never written: zeros);
// - a directory is a file of 23-byte entries; the first describes the directory itself (1-2 the
//   parent's first map, 3-5 its length), every other one: status (bit 3 in use, 4 deleted, 5 a
//   subdirectory; 0 ends the directory), 1-2 the first sector map, 3-5 the length in bytes,
//   6-13 the name, 14-16 the extension.
#include <algorithm>
#include <limits>

#include "dos/Disk.h"

namespace dos {
namespace {

constexpr size_t kEntryBytes = 23;
constexpr uint8_t kSpartaMark = 0x80;
constexpr uint8_t kInUse = 0x08;
constexpr uint8_t kDeleted = 0x10;
constexpr uint8_t kSubdirectory = 0x20;
constexpr uint8_t kSpartaX = 0x21;
constexpr int kMaxDepth = 32;
constexpr uint32_t kUnknownLength = std::numeric_limits<uint32_t>::max();

uint32_t Length(std::span<const uint8_t> bytes, size_t at) {
  if (at + 2 >= bytes.size()) return 0;
  return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16;
}

uint16_t SectorSizeOf(uint8_t code) {
  switch (code) {
    case 0x80:
      return 128;
    case 0x00:
      return 256;
    case 0x01:
      return 512;
    default:
      return 0;
  }
}

bool LooksLikeSparta(const TDisk& disk) {
  const std::span<const uint8_t> boot = disk.Sector(1);
  if (boot.size() < 48 || boot[7] != kSpartaMark) return false;
  const uint16_t root = Word(boot, 9);
  const uint16_t total = Word(boot, 11);
  const uint16_t free = Word(boot, 13);
  const uint16_t bitmap = Word(boot, 16);
  return root != 0 && root <= disk.Total() && total != 0 && free <= total && boot[15] != 0 &&
         bitmap != 0 && bitmap <= disk.Total() && SectorSizeOf(boot[31]) == disk.SectorSize();
}

class TSpartaReader {
 public:
  TSpartaReader(TDisk& disk, TVolume& volume) : Disk(disk), Volume(volume) {}

  void Read();

 private:
  // The entry's data through its sector maps from first; up to length bytes when it is known.
  void ReadMapped(int32_t owner, uint32_t first, uint32_t length);
  // The entries of the directory whose data owner holds.
  void ReadDirectory(int32_t owner, int depth);
  TEntry& Entry(int32_t owner) { return Volume.Entries[static_cast<size_t>(owner)]; }

  TDisk& Disk;
  TVolume& Volume;
};

void TSpartaReader::Read() {
  const std::span<const uint8_t> boot = Disk.Sector(1);
  Volume.Kind = boot[32] >= kSpartaX ? dos_spartax : dos_sparta;
  Volume.DosName = boot[32] >= kSpartaX ? "SpartaDOS X"
                   : boot[32] == 0x11   ? "SpartaDOS 1.1"
                                        : "SpartaDOS 2.x/3.x";
  Volume.FreeKnown = true;
  Volume.FreeSectors = Word(boot, 13);
  for (uint32_t n = 1; n <= 3; ++n) Disk.OwnForDos(n, Volume, "boot sector " + std::to_string(n));
  const uint32_t bitmap = Word(boot, 16);
  for (uint32_t k = 0; k < boot[15]; ++k) Disk.OwnForDos(bitmap + k, Volume, "the bitmap");
  // The main directory is an entry while it is read, so that its sectors have an owner.
  TEntry root;
  root.Path = "the main directory";
  root.Directory = true;
  Volume.Entries.push_back(std::move(root));
  ReadMapped(0, Word(boot, 9), kUnknownLength);
  const uint32_t length = Length(Entry(0).Data, 3);
  if (length < Entry(0).Data.size()) Entry(0).Data.resize(length);
  ReadDirectory(0, 0);
  // Its sectors are the DOS's own; what went wrong with it is the file system's.
  for (const uint16_t n : Entry(0).Held) Volume.DosSectors.push_back(n);
  for (const uint16_t n : Entry(0).Bad) {
    Volume.Problems.push_back("the main directory holds bad sector " + std::to_string(n));
  }
  for (const std::string& problem : Entry(0).Problems) {
    Volume.Problems.push_back("the main directory: " + problem);
  }
  Volume.Entries.erase(Volume.Entries.begin());
}

void TSpartaReader::ReadMapped(int32_t owner, uint32_t first, uint32_t length) {
  const size_t size = Disk.SectorSize();
  const size_t perMap = size / 2 - 2;
  uint32_t map = first;
  uint32_t previous = 0;
  bool firstMap = true;
  while (map != 0 && Entry(owner).Data.size() < length) {
    std::span<const uint8_t> bytes;
    const TClaim claim = Disk.Claim(map, owner, Volume,
                                    firstMap ? "the entry's link" : "a sector map's link", bytes);
    firstMap = false;
    if (claim == claim_refused) break;
    if (claim == claim_lost) {
      Entry(owner).Problems.push_back("nothing past bad sector map " + std::to_string(map) +
                                      " can be followed");
      break;
    }
    if (Word(bytes, 2) != previous) {
      Entry(owner).Problems.push_back("sector map " + std::to_string(map) + " names map " +
                                      std::to_string(Word(bytes, 2)) + " before it, not " +
                                      std::to_string(previous));
    }
    for (size_t i = 0; i < perMap && Entry(owner).Data.size() < length; ++i) {
      const uint16_t n = Word(bytes, 4 + 2 * i);
      std::vector<uint8_t>& data = Entry(owner).Data;
      if (n == 0) {
        // A sector never written: it reads as zeros.
        data.insert(data.end(), size, 0);
        continue;
      }
      std::span<const uint8_t> sector;
      const TClaim taken = Disk.Claim(n, owner, Volume, "a sector map's link", sector);
      if (taken == claim_refused) return;
      std::vector<uint8_t>& into = Entry(owner).Data;
      if (taken == claim_lost) {
        into.insert(into.end(), size, 0);
      } else {
        into.insert(into.end(), sector.begin(), sector.end());
      }
    }
    previous = map;
    map = Word(bytes, 0);
  }
  TEntry& entry = Entry(owner);
  if (length == kUnknownLength) return;
  if (entry.Data.size() > length) {
    entry.Data.resize(length);
  } else if (entry.Data.size() < length && entry.Problems.empty()) {
    entry.Problems.push_back("its sector maps hold " + std::to_string(entry.Data.size()) +
                             " of its " + std::to_string(length) + " bytes");
  }
}

void TSpartaReader::ReadDirectory(int32_t owner, int depth) {
  const std::vector<uint8_t> data = Entry(owner).Data;
  const std::vector<std::string> parts = Entry(owner).Parts;
  const std::span<const uint8_t> bytes(data);
  for (size_t at = kEntryBytes; at + kEntryBytes <= bytes.size(); at += kEntryBytes) {
    const std::span<const uint8_t> raw = bytes.subspan(at, kEntryBytes);
    const uint8_t status = raw[0];
    if (status == 0) break;
    if ((status & kDeleted) != 0 || (status & kInUse) == 0) continue;
    TEntry entry;
    entry.Name = NameText(raw.subspan(6, 8), raw.subspan(14, 3));
    entry.Parts = parts;
    entry.Parts.push_back(entry.Name);
    for (const std::string& part : entry.Parts) {
      entry.Path += (entry.Path.empty() ? "" : "/") + part;
    }
    entry.Directory = (status & kSubdirectory) != 0;
    // The main directory's entry goes once it is read: every index then moves down by one.
    entry.Parent = owner - 1;
    const auto index = static_cast<int32_t>(Volume.Entries.size());
    Volume.Entries.push_back(std::move(entry));
    ReadMapped(index, Word(raw, 1), Length(raw, 3));
    if (!Entry(index).Directory) continue;
    if (depth + 1 >= kMaxDepth) {
      Entry(index).Problems.push_back("directories nested too deep");
      continue;
    }
    ReadDirectory(index, depth + 1);
  }
}

}  // namespace

bool ReadSparta(TDisk& disk, TVolume& volume) {
  if (!LooksLikeSparta(disk)) return false;
  TSpartaReader(disk, volume).Read();
  return true;
}

}  // namespace dos
