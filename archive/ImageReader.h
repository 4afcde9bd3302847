#pragma once
// ReadImage: an ATR, XFD or ATX file as the sectors a disk gets when it is written back. The ATR
// header gives the sector size and the data's length, an XFD's size alone gives 128-byte
// sectors; the format the image needs is the smallest of SD, ED, DD and QD that holds it. An
// ATX file gives each sector's first copy that reads clean, and says which have none.
// Trap: a file may end before its header says (or before its format does): Complete counts only
// the sectors wholly in the file, and Sector never reaches past the file's end.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "archive/Atr.h"
#include "archive/SectorStates.h"
#include "sio/Geometry.h"

namespace archive {

// "SD (720 sectors of 128 bytes)", or "40 tracks of 33 sectors of 128 bytes" for another one.
std::string FormatText(const sio::TDiskGeometry& format);

struct TImageData;

// Whether an image is written to a disk of format as it stands: the image's format is the
// disk's (or, for an image of no standard format, its sectors and their size are).
bool ImageFits(const sio::TDiskGeometry& disk, const TImageData& image);

struct TImageData {
  TImageKind Kind = image_atr;
  uint16_t SectorSize = 128;
  bool ShortBootSectors = false;  // sectors 1 to 3 are stored as 128 bytes (256-byte images)
  uint32_t Counted = 0;           // sectors the header (or the XFD's size) counts
  uint16_t Complete = 0;          // sectors 1 to Complete lie wholly in the file
  // The format the image is written in: SD, ED, DD or QD when it fits one, else Tracks 0.
  sio::TDiskGeometry Format;

  // How the file holds its sectors: Counted of them in a row, the boot sectors short or not.
  sio::TDiskGeometry Layout() const {
    return sio::TDiskGeometry::OfSectors(Counted, SectorSize, !ShortBootSectors);
  }
  std::vector<uint8_t> Bytes;  // the whole file; for ATX, its sectors one after another
  // ATX: the state of each sector (index n - 1): bad for one with no copy that reads clean (a
  // CRC error, a missing or deleted mark, a long sector, or no copy at all); and whether its
  // bytes are the ones a drive read. Empty for ATR and XFD.
  std::vector<sectStatus> States;
  std::vector<bool> Kept;
  // ATX: the sectors of more than one copy, or with weak bytes, that the sectors alone lose.
  uint32_t Duplicated = 0;
  uint32_t Weak = 0;

  // Sector n (1..Complete) as the drive takes it: 128 bytes for sectors 1 to 3 of a 256-byte
  // image, else SectorSize. Empty for any other n.
  std::span<const uint8_t> Sector(uint16_t n) const;
  // The line that says how far an image shorter than its format is written; empty when it
  // holds its whole format.
  std::string Shortfall() const;
};

// Whether every sector the image counts lies wholly in its file, as a write needs: false with
// one line that says where the file ends (a file cut short is never written in part).
bool ImageWhole(const TImageData& image, std::string& error);

// Reads file as an image of kind; false with one line naming the offset or the field that is
// wrong (no path in it).
bool ReadImage(std::vector<uint8_t> file, TImageKind kind, TImageData& image, std::string& error);
// Reads the image file at path (ATX for a file that opens with its signature, or a name ending
// in .atx that holds no ATR signature; XFD for a name ending in .xfd; else ATR); false with one
// line that names the file and what is wrong with it.
bool ReadImageFile(const std::string& path, TImageData& image, std::string& error);

// The one line that refuses to write an ATX image at path to a disk.
std::string AtxWriteRefusal(const std::string& path);

}  // namespace archive
