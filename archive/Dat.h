#pragma once
// TDat: a list of known dumps in the Logiqx XML format (the DAT files of TOSEC and similar
// lists): games, each with its roms (here, image files), a rom named by its size and digests.
// FindInDats tells which of them an image is: by the digests of its file, or of its sector data
// alone (an ATR's and an XFD's of one disk agree).
// Trap: a rom matches only when every digest it gives is the image's (a CRC32 alone collides
// too easily to name a disk by, so it never matches by itself), and its size too when it gives
// one.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "archive/ImageReader.h"
#include "platform/Hash.h"

namespace archive {

struct TDatRom {
  std::string Name;
  bool SizeKnown = false;
  uint64_t Size = 0;
  std::string Crc32, Md5, Sha1, Sha256;  // lower-case hex; empty: the DAT gives none
  int Line = 0;
};

struct TDatGame {
  std::string Name;
  std::string Description;
  std::vector<TDatRom> Roms;
};

struct TDat {
  std::string Name;  // the header's name, or the file's when it has none
  std::vector<TDatGame> Games;
};

// Reads a DAT from its text; false with one line "line N: what is wrong" for text that is no
// well-formed XML or no Logiqx DAT (a rom without a name, a digest that is no hex number of its
// length, a size that is no number).
bool ReadDat(std::span<const uint8_t> text, TDat& dat, std::string& error);
// Reads the DAT file at path; false with one line naming the file and what is wrong.
bool ReadDatFile(const std::string& path, TDat& dat, std::string& error);
// The DAT files (names ending in .dat or .xml, in any letter case) of a folder and its
// subfolders, sorted; false with one line when the folder cannot be listed.
bool DatFilesIn(const std::string& folder, std::vector<std::string>& files, std::string& error);

// The digests an image is known by: of its whole file, and of its sectors alone.
struct TImageDigests {
  platform::THashes File;
  platform::THashes Data;
  uint64_t FileBytes = 0;
  uint64_t DataBytes = 0;
};
TImageDigests DigestsOf(const TImageData& image);

struct TDatMatch {
  std::string Dat;
  std::string Game;
  std::string Rom;
  bool ByData = false;  // the rom is the image's sector data, not its file
};

// Every rom of the DATs that is this image, in the DATs' order.
std::vector<TDatMatch> FindInDats(const std::vector<TDat>& dats, const TImageDigests& digests);

// "Foo (1983)(Bar) in TOSEC Atari 8bit (Foo.atr, by its sector data)": a match for a line.
std::string MatchText(const TDatMatch& match);

}  // namespace archive
