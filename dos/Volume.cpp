#include "dos/Volume.h"

#include <algorithm>
#include <cstdio>

#include "dos/Disk.h"
#include "platform/Hash.h"

namespace dos {
namespace {

std::string Hex4(uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "$%04X", unsigned{value});
  return text;
}

}  // namespace

std::string TVolume::NotDosLine() const {
  return "not a DOS disk: its boot sector loads " + std::to_string(BootSectors) +
         (BootSectors == 1 ? " sector at " : " sectors at ") + Hex4(LoadAddress) + " (init " +
         Hex4(InitAddress) + ")";
}

TVolume ReadVolume(const archive::TImageData& image, const std::vector<THealth>& health) {
  TVolume volume;
  // Sector 1's boot record (the Atari OS's): flags, the sectors to load, where, and the init
  // address, every disk has it.
  {
    const TDisk disk(image, health);
    const std::span<const uint8_t> boot = disk.Sector(1);
    if (boot.size() >= 6) {
      volume.BootSectors = boot[1];
      volume.LoadAddress = Word(boot, 2);
      volume.InitAddress = Word(boot, 4);
    }
  }
  // SpartaDOS says what it is in sector 1; DOS 2's tables are only known by their shape.
  for (bool (*reader)(TDisk&, TVolume&) : {ReadSparta, ReadDos2}) {
    TDisk disk(image, health);
    TVolume found = volume;
    if (reader(disk, found)) return found;
  }
  return volume;
}

archive::TDiskContents ContentsOf(const TVolume& volume, const std::vector<THealth>& health) {
  archive::TDiskContents contents;
  contents.Looked = true;
  contents.Dos = volume.DosName;
  if (volume.Kind == dos_none) {
    contents.NotDos = volume.NotDosLine();
    return contents;
  }
  contents.FreeKnown = volume.FreeKnown;
  contents.FreeSectors = volume.FreeSectors;
  contents.Problems = volume.Problems;
  std::vector<bool> inFile(health.size() + 1, false);
  contents.Entries.reserve(volume.Entries.size());
  for (const TEntry& entry : volume.Entries) {
    archive::TContentsEntry& out = contents.Entries.emplace_back();
    out.Path = entry.Path;
    out.Directory = entry.Directory;
    out.Bytes = static_cast<uint32_t>(entry.Data.size());
    out.Sectors = static_cast<uint32_t>(entry.Held.size());
    out.BadSectors = entry.Bad;
    std::sort(out.BadSectors.begin(), out.BadSectors.end());
    out.BadBytesKept = entry.BadBytesKept;
    out.Damage = entry.Damage();
    // A damaged file's digest is of what could be followed: a copy elsewhere tells the rest.
    if (!entry.Directory) out.Sha1 = platform::HashesOf(entry.Data).Sha1;
    for (const uint16_t n : entry.Held) {
      if (n < inFile.size()) inFile[n] = true;
    }
  }
  std::vector<bool> ofDos(health.size() + 1, false);
  for (const uint16_t n : volume.DosSectors) {
    if (n < ofDos.size()) ofDos[n] = true;
  }
  for (size_t n = 1; n <= health.size(); ++n) {
    if (health[n - 1] == health_good || inFile[n]) continue;
    (ofDos[n] ? contents.BadInDos : contents.BadElsewhere).push_back(static_cast<uint16_t>(n));
  }
  return contents;
}

std::vector<THealth> HealthOf(const std::vector<archive::sectStatus>& states,
                              const std::vector<bool>& kept) {
  std::vector<THealth> health(states.size(), health_good);
  for (size_t i = 0; i < states.size(); ++i) {
    if (states[i] == archive::sect_bad_status) {
      health[i] = i < kept.size() && kept[i] ? health_bad_kept : health_bad_lost;
    } else if (states[i] != archive::sect_ok_status && states[i] != archive::sect_empty_status) {
      health[i] = health_bad_lost;
    }
  }
  return health;
}

archive::TDiskContents ContentsOfImage(std::vector<uint8_t> file, archive::TImageKind kind,
                                       const std::vector<THealth>& health) {
  archive::TImageData image;
  std::string error;
  if (!archive::ReadImage(std::move(file), kind, image, error)) return {};
  return ContentsOf(ReadVolume(image, health), health);
}

}  // namespace dos
