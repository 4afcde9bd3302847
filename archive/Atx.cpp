#include "archive/Atx.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace archive {
namespace {

// The file header: "AT8X", version 1 (and the least version a reader needs), creator and its
// version, flags, image type, density, image id and version, then where the first record starts
// and where the records end.
constexpr size_t kFileHeader = 48;
constexpr size_t kStartField = 28;
constexpr size_t kEndField = 32;
constexpr uint16_t kVersion = 1;
// A record: its length, its type (0 a track), two reserved bytes; a track record's header runs
// on with the track's number, the sector count, the rate, the flags and where its chunks begin.
constexpr size_t kTrackHeader = 32;
constexpr uint16_t kRecordTrack = 0x0000;
// A chunk: its length, its type, the index of the sector it is about, two bytes of its own.
constexpr size_t kChunkHeader = 8;
constexpr uint8_t kChunkData = 0x00;
constexpr uint8_t kChunkList = 0x01;
constexpr uint8_t kChunkWeak = 0x10;
constexpr uint8_t kChunkLong = 0x11;
constexpr size_t kSectorHeader = 8;
// Sizes of a long sector: 128 << code bytes, up to 1,024.
constexpr uint8_t kMaxLongSize = 3;

void Put16(std::vector<uint8_t>& out, size_t at, uint32_t value) {
  out[at] = static_cast<uint8_t>(value);
  out[at + 1] = static_cast<uint8_t>(value >> 8);
}

void Put32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
  Put16(out, at, value & 0xFFFF);
  Put16(out, at + 2, value >> 16);
}

uint16_t Get16(std::span<const uint8_t> in, size_t at) {
  return static_cast<uint16_t>(in[at] | (in[at + 1] << 8));
}

uint32_t Get32(std::span<const uint8_t> in, size_t at) {
  return Get16(in, at) | (uint32_t{Get16(in, at + 2)} << 16);
}

void PutChunk(std::vector<uint8_t>& out, uint32_t length, uint8_t type, uint8_t index,
              uint16_t data) {
  const size_t at = out.size();
  out.resize(at + kChunkHeader, 0);
  Put32(out, at, length);
  out[at + 4] = type;
  out[at + 5] = index;
  Put16(out, at + 6, data);
}

std::string Offset(size_t at) { return "offset " + std::to_string(at) + ": "; }

bool HasData(const TAtxSector& sector) { return (sector.Status & kAtxMissing) == 0; }

// A track record being read: where it lies in the file, for the messages, and what it gathered.
struct TTrackReading {
  std::span<const uint8_t> Record;
  size_t Base;
  uint16_t SectorSize;
  std::string Which;  // "track N: ", before every message about it
  TAtxTrack& Track;
  std::string& Error;
  bool Listed = false;
  std::vector<uint32_t> Starts{};  // where each listed sector's bytes begin in the record

  bool Refuse(size_t at, const std::string& reason) {
    Error = Offset(Base + at) + Which + reason;
    return false;
  }
};

// The sector list: a header per sector, its number, status, position and where its bytes are.
bool ReadSectorList(TTrackReading& reading, size_t at, uint32_t length, uint16_t count) {
  const std::span<const uint8_t> record = reading.Record;
  if (reading.Listed) return reading.Refuse(at, "a second sector list");
  reading.Listed = true;
  if (length != kChunkHeader + size_t{count} * kSectorHeader) {
    return reading.Refuse(at, "a sector list of " + std::to_string(length) + " bytes for " +
                                  std::to_string(count) + " sectors");
  }
  for (uint16_t i = 0; i < count; ++i) {
    const size_t h = at + kChunkHeader + size_t{i} * kSectorHeader;
    TAtxSector sector;
    sector.Number = record[h];
    sector.Status = static_cast<uint8_t>(record[h + 1] & ~kAtxExtended);
    sector.Position = Get16(record, h + 2);
    reading.Starts.push_back(Get32(record, h + 4));
    reading.Track.Sectors.push_back(std::move(sector));
  }
  return true;
}

// A chunk about one listed sector: where its weak bytes begin, or the size of a long sector.
bool ReadSectorChunk(TTrackReading& reading, size_t at, uint8_t type) {
  const uint8_t index = reading.Record[at + 5];
  const uint16_t data = Get16(reading.Record, at + 6);
  std::vector<TAtxSector>& sectors = reading.Track.Sectors;
  if (!reading.Listed || index >= sectors.size()) {
    return reading.Refuse(at, "a chunk about sector index " + std::to_string(index) + " of " +
                                  std::to_string(sectors.size()) + " listed");
  }
  TAtxSector& sector = sectors[index];
  if (type == kChunkWeak) {
    if (data >= reading.SectorSize) {
      return reading.Refuse(at, "weak from byte " + std::to_string(data) + " of a " +
                                    std::to_string(reading.SectorSize) + "-byte sector");
    }
    sector.WeakOffset = data;
  } else {
    if (data > kMaxLongSize) {
      return reading.Refuse(at, "a long sector of size code " + std::to_string(data));
    }
    sector.LongSize = static_cast<uint8_t>(data);
  }
  return true;
}

// The chunks from first up to the terminating one (of length 0) or the record's end.
bool ReadChunks(TTrackReading& reading, uint32_t first, uint16_t count) {
  const std::span<const uint8_t> record = reading.Record;
  size_t at = first;
  while (at + kChunkHeader <= record.size()) {
    const uint32_t length = Get32(record, at);
    if (length == 0) break;
    if (length < kChunkHeader || length > record.size() - at) {
      return reading.Refuse(at, "a chunk of " + std::to_string(length) +
                                    " bytes where its record has " +
                                    std::to_string(record.size() - at) + " left");
    }
    const uint8_t type = record[at + 4];
    if (type == kChunkList) {
      if (!ReadSectorList(reading, at, length, count)) return false;
    } else if (type == kChunkWeak || type == kChunkLong) {
      if (!ReadSectorChunk(reading, at, type)) return false;
    }
    // The sector data chunk holds the bytes the headers point into; others are passed over.
    at += length;
  }
  return true;
}

// Each listed sector that has data takes its bytes from where its header points.
bool TakeSectorData(TTrackReading& reading, uint32_t first) {
  const std::span<const uint8_t> record = reading.Record;
  const uint16_t sectorSize = reading.SectorSize;
  for (size_t i = 0; i < reading.Track.Sectors.size(); ++i) {
    TAtxSector& sector = reading.Track.Sectors[i];
    if (!HasData(sector)) continue;
    const uint32_t start = reading.Starts[i];
    if (start < first || start > record.size() || record.size() - start < sectorSize) {
      return reading.Refuse(first + kChunkHeader + i * kSectorHeader + 4,
                            "sector " + std::to_string(sector.Number) + "'s data at " +
                                std::to_string(start) + " reaches past its record of " +
                                std::to_string(record.size()) + " bytes");
    }
    sector.Data.assign(record.begin() + start, record.begin() + start + sectorSize);
  }
  return true;
}

// One track record, which starts at base in the file and lies wholly in it.
bool ReadTrack(std::span<const uint8_t> record, size_t base, uint16_t sectorSize, TAtxTrack& track,
               std::string& error) {
  track.Number = record[8];
  const uint16_t count = Get16(record, 10);
  track.Rate = Get16(record, 12);
  track.Flags = Get32(record, 16);
  const uint32_t first = Get32(record, 20);
  TTrackReading reading{record, base, sectorSize, "track " + std::to_string(track.Number) + ": ",
                        track,  error};
  if (first < kTrackHeader || first > record.size()) {
    return reading.Refuse(20, "its chunks start at " + std::to_string(first) +
                                  ", outside its record of " + std::to_string(record.size()) +
                                  " bytes");
  }
  if (!ReadChunks(reading, first, count)) return false;
  if (!reading.Listed) {
    if (count != 0)
      return reading.Refuse(10, std::to_string(count) + " sectors and no sector list");
    return true;
  }
  return TakeSectorData(reading, first);
}

}  // namespace

const sio::TDiskGeometry& TAtxImage::Geometry() const {
  return Density == atx_enhanced ? sio::kEnhancedDensity
         : Density == atx_double ? sio::kDoubleDensity
                                 : sio::kSingleDensity;
}

const TAtxTrack* TAtxImage::Track(uint8_t t) const {
  for (const TAtxTrack& track : Tracks) {
    if (track.Number == t) return &track;
  }
  return nullptr;
}

const TAtxSector* TAtxTrack::AtrCopy(uint8_t number) const {
  const TAtxSector* best = nullptr;
  for (const TAtxSector& copy : Sectors) {
    if (copy.Number != number || copy.Data.empty()) continue;
    if (best == nullptr || (best->Status != 0 && copy.Status == 0)) best = &copy;
  }
  return best;
}

TAtxDensity AtxDensityOf(const sio::TDiskGeometry& geometry) {
  if (geometry.SectorSize == 256) return atx_double;
  return geometry.SectorsPerTrack == 26 ? atx_enhanced : atx_single;
}

std::vector<uint8_t> WriteAtx(const TAtxImage& image) {
  const uint16_t size = image.SectorSize();
  std::vector<uint8_t> out(kFileHeader, 0);
  std::copy_n("AT8X", 4, out.begin());
  Put16(out, 4, kVersion);
  Put16(out, 6, kVersion);
  Put16(out, 8, image.Creator);
  Put16(out, 10, image.CreatorVersion);
  out[18] = image.Density;
  Put32(out, kStartField, kFileHeader);
  for (const TAtxTrack& track : image.Tracks) {
    const size_t base = out.size();
    const auto count = static_cast<uint16_t>(std::min<size_t>(track.Sectors.size(), 0xFFFF));
    out.resize(base + kTrackHeader, 0);
    Put16(out, base + 4, kRecordTrack);
    out[base + 8] = track.Number;
    Put16(out, base + 10, count);
    Put16(out, base + 12, track.Rate);
    Put32(out, base + 16, track.Flags);
    Put32(out, base + 20, kTrackHeader);
    // The sector list, its data offsets filled in once the data chunk's place is known.
    const size_t list = out.size();
    PutChunk(out, static_cast<uint32_t>(kChunkHeader + count * kSectorHeader), kChunkList, 0, 0);
    out.resize(list + kChunkHeader + count * kSectorHeader, 0);
    size_t withData = 0;
    for (uint16_t i = 0; i < count; ++i) withData += HasData(track.Sectors[i]) ? 1 : 0;
    PutChunk(out, static_cast<uint32_t>(kChunkHeader + withData * size), kChunkData, 0, 0);
    for (uint16_t i = 0; i < count; ++i) {
      const TAtxSector& sector = track.Sectors[i];
      const size_t h = list + kChunkHeader + size_t{i} * kSectorHeader;
      const bool extended = sector.WeakOffset.has_value() || sector.LongSize.has_value();
      out[h] = sector.Number;
      out[h + 1] =
          static_cast<uint8_t>((sector.Status & ~kAtxExtended) | (extended ? kAtxExtended : 0));
      Put16(out, h + 2, sector.Position);
      if (!HasData(sector)) continue;
      Put32(out, h + 4, static_cast<uint32_t>(out.size() - base));
      const size_t at = out.size();
      out.resize(at + size, 0);
      std::copy_n(sector.Data.begin(), std::min<size_t>(sector.Data.size(), size),
                  out.begin() + static_cast<std::ptrdiff_t>(at));
    }
    for (uint16_t i = 0; i < count; ++i) {
      const TAtxSector& sector = track.Sectors[i];
      const auto index = static_cast<uint8_t>(i);
      if (sector.WeakOffset) PutChunk(out, kChunkHeader, kChunkWeak, index, *sector.WeakOffset);
      if (sector.LongSize) PutChunk(out, kChunkHeader, kChunkLong, index, *sector.LongSize);
    }
    PutChunk(out, 0, 0, 0, 0);
    Put32(out, base, static_cast<uint32_t>(out.size() - base));
  }
  Put32(out, kEndField, static_cast<uint32_t>(out.size()));
  return out;
}

bool LooksLikeAtx(std::span<const uint8_t> file) {
  return file.size() >= 4 && std::equal(file.begin(), file.begin() + 4, "AT8X");
}

bool IsAtxName(const std::string& fileName) {
  if (fileName.size() < 4) return false;
  std::string tail = fileName.substr(fileName.size() - 4);
  std::transform(tail.begin(), tail.end(), tail.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return tail == ".atx";
}

bool ReadAtx(std::span<const uint8_t> file, TAtxImage& image, std::string& error) {
  if (file.size() < kFileHeader) {
    error = "the file holds " + std::to_string(file.size()) +
            " bytes, less than the 48-byte ATX header";
    return false;
  }
  if (!LooksLikeAtx(file)) {
    error = "offset 0: no \"AT8X\" signature";
    return false;
  }
  TAtxImage result;
  if (file[18] > atx_double) {
    error = "offset 18: density " + std::to_string(file[18]) + " (0 SD, 1 ED, 2 DD)";
    return false;
  }
  result.Density = static_cast<TAtxDensity>(file[18]);
  result.Creator = Get16(file, 8);
  result.CreatorVersion = Get16(file, 10);
  const uint32_t start = Get32(file, kStartField);
  if (start < kFileHeader || start > file.size()) {
    error = Offset(kStartField) + "the first record at " + std::to_string(start) +
            ", outside the file of " + std::to_string(file.size()) + " bytes";
    return false;
  }
  // The records end where the header says, or with the file: some writers leave the end out, or
  // put records of their own past it.
  const uint32_t end = Get32(file, kEndField);
  const size_t stop = end >= start && end <= file.size() ? end : file.size();
  std::set<uint8_t> seen;
  size_t at = start;
  while (stop - at >= 8) {
    const uint32_t length = Get32(file, at);
    const uint16_t type = Get16(file, at + 4);
    if (length < 8 || length > stop - at) {
      error = Offset(at) + "a record of " + std::to_string(length) + " bytes where " +
              std::to_string(stop - at) + " are left";
      return false;
    }
    if (type == kRecordTrack) {
      if (length < kTrackHeader) {
        error = Offset(at) + "a track record of " + std::to_string(length) +
                " bytes, shorter than its 32-byte header";
        return false;
      }
      TAtxTrack track;
      if (!ReadTrack(file.subspan(at, length), at, result.SectorSize(), track, error)) {
        return false;
      }
      if (track.Number >= kAtxMaxTracks) {
        error = Offset(at + 8) + "track " + std::to_string(track.Number) + " (0 to " +
                std::to_string(kAtxMaxTracks - 1) + ")";
        return false;
      }
      if (!seen.insert(track.Number).second) {
        error = Offset(at + 8) + "track " + std::to_string(track.Number) + " a second time";
        return false;
      }
      result.Tracks.push_back(std::move(track));
    }
    at += length;
  }
  image = std::move(result);
  return true;
}

}  // namespace archive
