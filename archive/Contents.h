#pragma once
// TDiskContents: what a disk holds as its DOS tells it, for the report, the rescue's last lines
// and the window's result screen: the DOS found (or why none was), the free sectors its tables
// claim, and every file and directory with its size and state. Plain data: the reading of the
// file systems lives above this layer (dos/), which fills it.
// Trap: Looked false means nobody read the disk's contents (the report then has no Contents
// part); an empty Dos with Looked true is a disk without a DOS, said by NotDos.
#include <cstdint>
#include <string>
#include <vector>

namespace archive {

struct TContentsEntry {
  std::string Path;  // "GAMES/PAC.COM": the directories from the root, "/" between them
  bool Directory = false;
  uint32_t Bytes = 0;                // what could be followed of it
  uint32_t Sectors = 0;              // the sectors it holds (with a SpartaDOS file's sector maps)
  std::vector<uint16_t> BadSectors;  // bad sectors among them
  bool BadBytesKept = false;         // every one of them holds the drive's bytes
  std::string Damage;                // empty: intact; else why it is damaged
  std::string Sha1;                  // of its Bytes (a file's only; empty for a directory)
  bool Damaged() const { return !Damage.empty(); }
};

struct TDiskContents {
  bool Looked = false;
  std::string Dos;     // "Atari DOS 2.0S", "MyDOS", "SpartaDOS X", ...; empty: no DOS found
  std::string NotDos;  // for a disk without a DOS: what its boot sector says
  bool FreeKnown = false;
  uint32_t FreeSectors = 0;  // as the DOS's tables count them
  std::vector<TContentsEntry> Entries;
  // Bad sectors no file holds: in the DOS's own sectors (boot, VTOC, directories, bitmaps), and
  // the others (free space).
  std::vector<uint16_t> BadInDos;
  std::vector<uint16_t> BadElsewhere;
  // What is wrong with the file system itself (a directory that cannot be read whole).
  std::vector<std::string> Problems;

  uint32_t Files() const;
  uint32_t DamagedFiles() const;
};

// "45", "45, 46": sector numbers as the report and the lines name them.
std::string SectorList(const std::vector<uint16_t>& sectors);
// The lines a rescue ends with about what the bad sectors cost: "2 files damaged: GAME.COM,
// DATA.DAT", "bad sectors in free space only", ...; none for a disk without a DOS, or one
// whose files are all intact and that has no bad sector.
std::vector<std::string> ContentsLines(const TDiskContents& contents);
// The report's "Contents" part, its lines ended; empty when Looked is false.
std::string ContentsText(const TDiskContents& contents);

}  // namespace archive
