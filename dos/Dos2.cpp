// Atari DOS 2.0S, 2.0D and 2.5, and MyDOS, which grew out of them. Where the layout comes from:
// - the VTOC in sector 360 (the DOS code, the usable and the free sectors, the bitmap from byte
//   10), the directory in sectors 361 to 368 (8 entries of 16 bytes a sector: flags, sector
//   count, first sector, name, extension) and the last 3 bytes of every data sector (file number
//   and link, byte count): Atari's DOS 2.0S and 2.5 documentation as the drive notes of this
//   project sum it up, with "Mapping the Atari" (appendix 11) for the flags;
// - DOS 2.5's second VTOC in sector 1024 (bytes 0 to 83 the first VTOC's bytes 16 to 99 again,
//   from byte 84 sectors 720 to 1023, bytes 122 and 123 the free sectors above 719): DOS 2.5's
//   enhanced-density layout as its documentation gives it;
// - MyDOS 4.5: its VTOC going on into sectors 359, 358, ... when one sector cannot map the
//   disk, flag $10 for a subdirectory (the first of 8 sectors laid out as 361 to 368), flag $04
//   for a file whose links are 16 bits without a file number: MyDOS's manual and the published
//   descriptions of its disk format.
#include <algorithm>

#include "dos/Disk.h"

namespace dos {
namespace {

constexpr uint32_t kVtoc = 360;
constexpr uint32_t kFirstDirectory = 361;
constexpr uint32_t kDirectorySectors = 8;
constexpr uint32_t kEntriesPerSector = 8;
constexpr size_t kEntryBytes = 16;
constexpr uint32_t kSecondVtoc = 1024;
constexpr uint32_t kEnhancedSectors = 1040;
// DOS 2's usable sectors: SD and DD (720 sectors less boot, VTOC, directory and 720), ED.
constexpr uint32_t kDos2Usable = 707;
constexpr uint32_t kDos25Usable = 1010;
// A directory tree deeper than this is taken for a loop the claims did not catch.
constexpr int kMaxDepth = 32;

constexpr uint8_t kDeleted = 0x80;
constexpr uint8_t kInUse = 0x40;
constexpr uint8_t kSubdirectory = 0x10;
constexpr uint8_t kWideLinks = 0x04;

// Whether an in-use entry looks like one a DOS wrote: a name of printable characters that
// begins with one, and a first sector on the disk.
bool PlausibleEntry(std::span<const uint8_t> entry, uint32_t total) {
  const uint16_t first = Word(entry, 3);
  if (first == 0 || first > total) return false;
  if (entry[5] <= 0x20 || entry[5] >= 0x7F) return false;
  return std::all_of(entry.begin() + 5, entry.end(),
                     [](uint8_t c) { return c >= 0x20 && c < 0x7F; });
}

// Whether sectors 360 to 368 hold a VTOC and a directory of the DOS 2 family.
bool LooksLikeDos2(const TDisk& disk) {
  if (disk.Total() < kFirstDirectory + kDirectorySectors - 1) return false;
  const std::span<const uint8_t> vtoc = disk.Sector(kVtoc);
  if (vtoc.size() < 128) return false;
  const uint16_t usable = Word(vtoc, 1);
  const uint16_t free = Word(vtoc, 3);
  // MyDOS writes a larger code than 2 on a disk of several VTOC sectors.
  if (vtoc[0] == 0 || vtoc[0] > 0x40 || usable == 0 || usable > disk.Total() || free > usable) {
    return false;
  }
  int valid = 0;
  int invalid = 0;
  for (uint32_t s = 0; s < kDirectorySectors; ++s) {
    const std::span<const uint8_t> sector = disk.Sector(kFirstDirectory + s);
    if (sector.size() < kEntriesPerSector * kEntryBytes) continue;
    for (uint32_t e = 0; e < kEntriesPerSector; ++e) {
      const std::span<const uint8_t> entry = sector.subspan(e * kEntryBytes, kEntryBytes);
      if ((entry[0] & kInUse) == 0 || (entry[0] & kDeleted) != 0) continue;
      (PlausibleEntry(entry, disk.Total()) ? valid : invalid) += 1;
    }
  }
  return invalid <= valid;
}

// How many sectors MyDOS's VTOC takes, from 360 down: the bitmap, one bit a sector from sector 0,
// begins at byte 10 of sector 360 and fills whole sectors after it.
uint32_t VtocSectors(uint32_t total, uint32_t sectorSize) {
  const uint32_t bits = total + 1;
  const uint32_t first = (sectorSize - 10) * 8;
  if (bits <= first) return 1;
  return 1 + (bits - first + sectorSize * 8 - 1) / (sectorSize * 8);
}

class TDos2Reader {
 public:
  TDos2Reader(TDisk& disk, TVolume& volume) : Disk(disk), Volume(volume) {}

  void Read();

 private:
  // The entries of the directory whose 8 sectors begin at first (held by owner, or the DOS's).
  void ReadDirectory(uint32_t first, int32_t owner, const std::vector<std::string>& parts,
                     int depth);
  void ReadEntry(std::span<const uint8_t> raw, uint32_t number, int32_t parent,
                 const std::vector<std::string>& parts, int depth);
  // The file's chain from first: each sector's link and byte count, its file number checked
  // unless the links are wide.
  void FollowChain(int32_t owner, uint32_t first, uint32_t counted, uint32_t number, bool wide);

  TDisk& Disk;
  TVolume& Volume;
  bool AllWide = false;  // a MyDOS disk past sector 1023: no link has room for a file number
};

void TDos2Reader::Read() {
  const std::span<const uint8_t> vtoc = Disk.Sector(kVtoc);
  const uint32_t total = Disk.Total();
  const std::span<const uint8_t> second = Disk.Sector(kSecondVtoc);
  const bool enhanced = total == kEnhancedSectors && Disk.SectorSize() == 128 &&
                        second.size() >= 124 &&
                        std::equal(second.begin(), second.begin() + 84, vtoc.begin() + 16);
  bool mydos = !enhanced && (total > kEnhancedSectors ||
                             (Word(vtoc, 1) != kDos2Usable && Word(vtoc, 1) != kDos25Usable));
  for (uint32_t s = 0; s < kDirectorySectors && !mydos; ++s) {
    const std::span<const uint8_t> sector = Disk.Sector(kFirstDirectory + s);
    for (uint32_t e = 0; e < kEntriesPerSector && sector.size() >= 128; ++e) {
      const uint8_t flags = sector[e * kEntryBytes];
      mydos = mydos || ((flags & kDeleted) == 0 && (flags & (kSubdirectory | kWideLinks)) != 0);
    }
  }
  Volume.Kind = enhanced ? dos_atari25 : mydos ? dos_mydos : dos_atari2;
  Volume.DosName = enhanced ? "Atari DOS 2.5"
                   : mydos  ? "MyDOS"
                            : (Disk.SectorSize() == 256 ? "Atari DOS 2.0D" : "Atari DOS 2.0S");
  Volume.FreeKnown = true;
  Volume.FreeSectors = Word(vtoc, 3) + (enhanced ? Word(second, 122) : 0U);
  AllWide = mydos && total > 1023;

  for (uint32_t n = 1; n <= 3; ++n) Disk.OwnForDos(n, Volume, "boot sector " + std::to_string(n));
  const uint32_t vtocs = mydos ? std::min(VtocSectors(total, Disk.SectorSize()), kVtoc - 4) : 1;
  for (uint32_t k = 0; k < vtocs; ++k) Disk.OwnForDos(kVtoc - k, Volume, "the VTOC");
  if (enhanced) Disk.OwnForDos(kSecondVtoc, Volume, "the second VTOC");
  for (uint32_t s = 0; s < kDirectorySectors; ++s) {
    Disk.OwnForDos(kFirstDirectory + s, Volume, "the directory");
  }
  ReadDirectory(kFirstDirectory, kTheDos, {}, 0);
}

void TDos2Reader::ReadDirectory(uint32_t first, int32_t owner,
                                const std::vector<std::string>& parts, int depth) {
  for (uint32_t s = 0; s < kDirectorySectors; ++s) {
    const uint32_t n = first + s;
    // Only the directory's own sectors are read as it: a sector another entry took is not.
    if (Disk.Owner(n) != owner || Disk.Health(n) == health_bad_lost) continue;
    const std::span<const uint8_t> sector = Disk.Sector(n);
    if (sector.size() < kEntriesPerSector * kEntryBytes) continue;
    for (uint32_t e = 0; e < kEntriesPerSector; ++e) {
      const std::span<const uint8_t> raw = sector.subspan(e * kEntryBytes, kEntryBytes);
      // An entry never used ends the directory.
      if (raw[0] == 0) return;
      ReadEntry(raw, s * kEntriesPerSector + e, owner == kTheDos ? -1 : owner, parts, depth);
    }
  }
}

void TDos2Reader::ReadEntry(std::span<const uint8_t> raw, uint32_t number, int32_t parent,
                            const std::vector<std::string>& parts, int depth) {
  const uint8_t flags = raw[0];
  if ((flags & kDeleted) != 0 || (flags & (kInUse | kSubdirectory)) == 0) return;
  TEntry entry;
  entry.Name = NameText(raw.subspan(5, 8), raw.subspan(13, 3));
  entry.Parts = parts;
  entry.Parts.push_back(entry.Name);
  for (const std::string& part : entry.Parts) entry.Path += (entry.Path.empty() ? "" : "/") + part;
  entry.Directory = (flags & kSubdirectory) != 0;
  entry.Parent = parent;
  const uint32_t first = Word(raw, 3);
  const uint32_t counted = Word(raw, 1);
  const auto owner = static_cast<int32_t>(Volume.Entries.size());
  Volume.Entries.push_back(std::move(entry));
  if (!Volume.Entries.back().Directory) {
    FollowChain(owner, first, counted, number, AllWide || (flags & kWideLinks) != 0);
    return;
  }
  // A subdirectory: 8 sectors from its first, laid out as the main directory.
  for (uint32_t s = 0; s < kDirectorySectors; ++s) {
    std::span<const uint8_t> bytes;
    if (Disk.Claim(first + s, owner, Volume, s == 0 ? "the directory's link" : "its directory",
                   bytes) == claim_refused) {
      break;
    }
  }
  if (depth + 1 >= kMaxDepth) {
    Volume.Entries[static_cast<size_t>(owner)].Problems.push_back("directories nested too deep");
    return;
  }
  const std::vector<std::string> inside = Volume.Entries[static_cast<size_t>(owner)].Parts;
  ReadDirectory(first, owner, inside, depth + 1);
}

void TDos2Reader::FollowChain(int32_t owner, uint32_t first, uint32_t counted, uint32_t number,
                              bool wide) {
  uint32_t n = first;
  uint32_t followed = 0;
  const auto entry = [this, owner]() -> TEntry& {
    return Volume.Entries[static_cast<size_t>(owner)];
  };
  while (n != 0) {
    // A sector that says it is another file's is never taken from that file.
    const std::span<const uint8_t> peek = Disk.Sector(n);
    if (!wide && !peek.empty() && Disk.Health(n) != health_bad_lost && Disk.Owner(n) == kNobody &&
        peek[peek.size() - 3] >> 2 != number) {
      entry().Problems.push_back("sector " + std::to_string(n) + " is file " +
                                 std::to_string(peek[peek.size() - 3] >> 2) + "'s, not file " +
                                 std::to_string(number) + "'s");
      break;
    }
    std::span<const uint8_t> bytes;
    const TClaim claim =
        Disk.Claim(n, owner, Volume, followed == 0 ? "the directory's link" : "a link", bytes);
    if (claim == claim_refused) break;
    ++followed;
    if (claim == claim_lost) {
      entry().Problems.push_back("nothing past bad sector " + std::to_string(n) +
                                 " can be followed");
      break;
    }
    const size_t size = bytes.size();
    const uint8_t high = bytes[size - 3];
    const uint8_t low = bytes[size - 2];
    size_t count = bytes[size - 1];
    if (count > size - 3) {
      entry().Problems.push_back("sector " + std::to_string(n) + " counts " +
                                 std::to_string(count) + " bytes, more than its " +
                                 std::to_string(size - 3));
      count = size - 3;
    }
    entry().Data.insert(entry().Data.end(), bytes.begin(),
                        bytes.begin() + static_cast<long>(count));
    n = wide ? uint32_t{high} << 8 | low : uint32_t{high & 3U} << 8 | low;
  }
  if (entry().Problems.empty() && followed != counted) {
    entry().Problems.push_back("the directory counts " + std::to_string(counted) +
                               " sectors, its chain " + std::to_string(followed));
  }
}

}  // namespace

bool ReadDos2(TDisk& disk, TVolume& volume) {
  if (!LooksLikeDos2(disk)) return false;
  TDos2Reader(disk, volume).Read();
  return true;
}

}  // namespace dos
