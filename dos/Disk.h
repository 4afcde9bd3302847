#pragma once
// TDisk: the sectors of an image as the file-system readers take them, with who holds each: a
// file, a directory, the DOS itself or nobody. Every sector a reader follows goes through Claim,
// which refuses one out of the disk, missing from the image, held already, or bad without its
// bytes, and says why in the entry's problems.
// Trap: a sector number read from the disk is any 16-bit value; only Claim and Sector look at
// the image with it, and both check it first.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "archive/ImageReader.h"
#include "dos/Volume.h"

namespace dos {

// Who holds a sector, beside the entries' indexes.
inline constexpr int32_t kNobody = -1;
inline constexpr int32_t kTheDos = -2;

// How Claim ended.
enum TClaim : uint8_t {
  claim_ok,       // the sector is the entry's, its bytes in the image
  claim_lost,     // the entry's, but bad without its bytes: nothing of it to read
  claim_refused,  // not the entry's (out of range, missing, another's, seen before)
};

class TDisk {
 public:
  TDisk(const archive::TImageData& image, const std::vector<THealth>& health);

  uint32_t Total() const { return Count; }
  uint16_t SectorSize() const { return Image.SectorSize; }
  // Sector n's bytes (128 for sectors 1 to 3 of a 256-byte disk); empty when not in the image.
  std::span<const uint8_t> Sector(uint32_t n) const;
  THealth Health(uint32_t n) const;
  int32_t Owner(uint32_t n) const;
  // Marks n the DOS's own, when it is on the disk and nobody's yet; a bad one goes to the
  // volume's problems with what.
  void OwnForDos(uint32_t n, TVolume& volume, const std::string& what);
  // Takes sector n for entry owner of volume (what: "link", "sector map", ...): claim_ok with
  // its bytes, claim_lost for a bad sector the image lacks, claim_refused with the problem.
  TClaim Claim(uint32_t n, int32_t owner, TVolume& volume, const char* what,
               std::span<const uint8_t>& bytes);

 private:
  const archive::TImageData& Image;
  const std::vector<THealth>& Healths;
  uint32_t Count = 0;
  std::vector<int32_t> Owners;  // from sector 0
};

uint16_t Word(std::span<const uint8_t> bytes, size_t at);
// A name of the disk as text: its bytes trimmed of trailing spaces, each byte outside the
// printable ASCII range as "?"; a name and an extension joined by ".".
std::string NameText(std::span<const uint8_t> name, std::span<const uint8_t> ext);

// The readers, each false (the volume untouched) when the image holds no file system of theirs.
bool ReadDos2(TDisk& disk, TVolume& volume);
bool ReadSparta(TDisk& disk, TVolume& volume);

}  // namespace dos
