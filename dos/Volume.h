#pragma once
// TVolume: the file system an image holds, read from its published layout: Atari DOS 2.0S and
// 2.5, MyDOS, SpartaDOS 2.x/3.x and SpartaDOS X; or a disk without one, with what its boot
// sector says. Every file's chain of sectors (DOS 2's links, SpartaDOS's sector maps) is
// followed and checked; a file whose chain is broken, crosses another's or holds a bad sector is
// damaged with the reason, and keeps what could be followed.
// Trap: nothing on the disk is trusted: every number read from it is checked against the image
// before it is used, and a chain or a directory tree ends at the first sector seen twice.
#include <cstdint>
#include <string>
#include <vector>

#include "archive/Contents.h"
#include "archive/ImageReader.h"
#include "archive/SectorStates.h"

namespace dos {

enum TDosKind : uint8_t {
  dos_none,
  dos_atari2,   // Atari DOS 2.0S (2.0D on a disk of 256-byte sectors), or 2.5 on SD
  dos_atari25,  // Atari DOS 2.5 on an ED disk, with its second VTOC
  dos_mydos,    // MyDOS: a larger VTOC, subdirectories, DD and QD
  dos_sparta,   // SpartaDOS 1.1, 2.x and 3.x
  dos_spartax,  // SpartaDOS X
};

// What a rescue knows of a sector that an image cannot tell.
enum THealth : uint8_t {
  health_good,
  health_bad_kept,  // bad, the drive's bytes of it in the image
  health_bad_lost,  // bad (or never read): the image holds nothing of it
};

struct TEntry {
  std::string Path;  // "GAMES/PAC.COM", each name as the disk holds it ("?" for a control byte)
  std::string Name;  // "PAC.COM"
  std::vector<std::string> Parts;  // the names of Path, from the root, as the disk holds them
  bool Directory = false;
  int32_t Parent = -1;         // the index of its directory's entry; -1 in the main directory
  std::vector<uint8_t> Data;   // the file's bytes, as far as they could be followed
  std::vector<uint16_t> Held;  // every sector it holds, in the order it was found
  std::vector<uint16_t> Bad;   // the bad sectors among them
  bool BadBytesKept = true;    // every bad one holds the drive's bytes
  std::vector<std::string> Problems;  // why it is damaged; none: intact

  bool Damaged() const { return !Problems.empty() || !Bad.empty(); }
  // "bad sector 45 (the drive's bytes kept); the chain ...": every reason in one line.
  std::string Damage() const;
};

struct TVolume {
  TDosKind Kind = dos_none;
  std::string DosName;  // empty for a disk without a DOS
  bool FreeKnown = false;
  uint32_t FreeSectors = 0;
  std::vector<TEntry> Entries;        // a directory's entry before what it holds
  std::vector<uint16_t> DosSectors;   // boot sectors, VTOCs, bitmaps, directories' sectors
  std::vector<std::string> Problems;  // what is wrong with the file system itself
  // Sector 1's boot record: how many sectors it loads, where, and its init address.
  uint8_t BootSectors = 0;
  uint16_t LoadAddress = 0;
  uint16_t InitAddress = 0;

  // "not a DOS disk: its boot sector loads 3 sectors at $0700 (init $0707)".
  std::string NotDosLine() const;
};

// The file system of image; health (indexed from sector 1, may be shorter than the image) says
// which sectors are bad. Never fails: a disk that is none of the DOSes known is dos_none.
TVolume ReadVolume(const archive::TImageData& image, const std::vector<THealth>& health = {});

// What a rescue knows of each sector, from sector 1: a bad one with or without the drive's
// bytes (kept, from sector 1, may be shorter), one not read.
std::vector<THealth> HealthOf(const std::vector<archive::sectStatus>& states,
                              const std::vector<bool>& kept);
// The contents of an image file of kind as it stands in memory; a file that is no image has none
// (Looked false).
archive::TDiskContents ContentsOfImage(std::vector<uint8_t> file, archive::TImageKind kind,
                                       const std::vector<THealth>& health);

// The volume as the report and the screens show it; bad sectors no file holds are told apart
// into the DOS's own and the rest.
archive::TDiskContents ContentsOf(const TVolume& volume, const std::vector<THealth>& health);

}  // namespace dos
