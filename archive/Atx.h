#pragma once
// TAtxImage: a disk as an ATX (VAPI) file keeps it: for each track, every sector the controller
// finds with its number, its angular position, the controller's status and its data; several
// headers of one number for a duplicated sector, the weak part of a sector whose bytes change
// from read to read, the size of a sector longer than its format's. WriteAtx and ReadAtx turn it
// into the file and back.
// Trap: the status here is the controller's own, not the 1050's inverted byte (0x08 a CRC error,
// not 0xF7); and a missing sector is simply absent from its track's list, while one with
// atx_missing set is a header found without its data.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sio/Geometry.h"

namespace archive {

// A sector's status bits in the sector list: the floppy controller's, and one of the format's.
inline constexpr uint8_t kAtxLostData = 0x04;  // a sector longer than its format's
inline constexpr uint8_t kAtxCrcError = 0x08;
inline constexpr uint8_t kAtxMissing = 0x10;   // its header without data: record not found
inline constexpr uint8_t kAtxDeleted = 0x20;   // a deleted data mark
inline constexpr uint8_t kAtxExtended = 0x40;  // a weak or long sector chunk follows

// Angular positions are in units of 8 us from the index: 26,042 make one turn at 288 rpm.
inline constexpr uint16_t kAtxTurn = 26042;

// A track record's flags.
inline constexpr uint32_t kAtxTrackMfm = 0x02;
inline constexpr uint32_t kAtxSkewUnknown = 0x100;

// The image's density byte.
enum TAtxDensity : uint8_t { atx_single = 0, atx_enhanced = 1, atx_double = 2 };

struct TAtxSector {
  uint8_t Number = 0;     // 1 to the format's sectors per track (any byte in a hostile file)
  uint8_t Status = 0;     // kAtx* bits, without kAtxExtended (the chunks below decide it)
  uint16_t Position = 0;  // where its header comes round, in 8 us units from the index
  // Its bytes (the format's sector size); empty for a sector with kAtxMissing.
  std::vector<uint8_t> Data;
  std::optional<uint16_t> WeakOffset;  // from this byte on the bytes differ on every read
  std::optional<uint8_t> LongSize;     // its size on the disk: 128 << LongSize bytes

  bool operator==(const TAtxSector&) const = default;
};

struct TAtxTrack {
  uint8_t Number = 0;               // from 0
  uint16_t Rate = 0;                // kept as the file has it
  uint32_t Flags = 0;               // kAtxTrackMfm, kAtxSkewUnknown
  std::vector<TAtxSector> Sectors;  // in the order the list holds them (by position, usually)

  bool operator==(const TAtxTrack&) const = default;

  // The copy of number (within the track) whose bytes an ATR keeps of it: the first that reads
  // clean, else the first with data; null when none has data.
  const TAtxSector* AtrCopy(uint8_t number) const;
};

struct TAtxImage {
  TAtxDensity Density = atx_single;
  uint16_t Creator = 0;
  uint16_t CreatorVersion = 0;
  std::vector<TAtxTrack> Tracks;  // by their numbers; a track not here holds nothing

  // The format's sector size: 256 for DD, else 128.
  uint16_t SectorSize() const { return Density == atx_double ? 256 : 128; }
  // SD, ED or DD, as a drive of ours reads it.
  const sio::TDiskGeometry& Geometry() const;
  // The track of number t, or null.
  const TAtxTrack* Track(uint8_t t) const;

  bool operator==(const TAtxImage&) const = default;
};

// Our own creator code in the file header.
inline constexpr uint16_t kAtxCreatorPelmo = 0x50;
// The tracks an ATX image holds at most: a 1050's 40.
inline constexpr uint8_t kAtxMaxTracks = 40;

// The density byte of a geometry: ED for 26 sectors a track, DD for 256-byte sectors, else SD.
TAtxDensity AtxDensityOf(const sio::TDiskGeometry& geometry);

// The whole file: the header, then one record for each track in the order of Tracks, its sector
// list, its data, its weak and long sector chunks. Data shorter than the sector size is padded
// with zeros, longer is cut.
std::vector<uint8_t> WriteAtx(const TAtxImage& image);
// Reads a whole file; false with one line naming the offset or the field that is wrong. Records
// other than tracks are passed over.
bool ReadAtx(std::span<const uint8_t> file, TAtxImage& image, std::string& error);
// Whether the file opens with the ATX signature.
bool LooksLikeAtx(std::span<const uint8_t> file);
// Whether a file name asks for ATX (".atx" in any letter case).
bool IsAtxName(const std::string& fileName);

}  // namespace archive
