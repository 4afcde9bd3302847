#pragma once
// Disk images of each DOS made from known files, for the tests of the file-system readers and of
// pelmo ls and extract: Atari DOS 2.0S, 2.0D and 2.5, MyDOS (subdirectories, wide links) and
// SpartaDOS 2.x/3.x and X (subdirectories, sector maps), written as each DOS lays its disks out.
// Trap: the files are laid in order from the first data sector; a test that breaks a chain
// finds a file's sectors in TDosImage::Sectors, not by guessing.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sio/Geometry.h"

namespace testsupport {

enum TDosFlavour : uint8_t {
  flavour_dos20,
  flavour_dos25,
  flavour_mydos,
  flavour_sparta,
  flavour_spartax
};

// A file to put on the disk: its path ("GAMES/PAC.COM": GAMES a subdirectory) and its bytes.
struct TDiskFile {
  std::string Path;
  std::vector<uint8_t> Bytes;
};

struct TDosImage {
  std::vector<uint8_t> File;  // the ATR file
  sio::TDiskGeometry Geometry;
  // Each file's data sectors in order (SpartaDOS: its sector maps in Maps).
  std::map<std::string, std::vector<uint16_t>> Sectors;
  std::map<std::string, std::vector<uint16_t>> Maps;

  // Sector n's bytes in File.
  uint8_t* Sector(uint16_t n);
};

TDosImage MakeDosImage(TDosFlavour flavour, const sio::TDiskGeometry& geometry,
                       const std::vector<TDiskFile>& files);

// Bytes 0, 1, 2, ... of length, from seed on: a file's content no two files share.
std::vector<uint8_t> Pattern(size_t length, uint8_t seed);

}  // namespace testsupport
