#include "archive/Atx.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "archive/ImageReader.h"
#include "tests/support/TempDir.h"

namespace {

using archive::TAtxImage;
using archive::TAtxSector;
using archive::TAtxTrack;
using Bytes = std::vector<uint8_t>;

Bytes Filled(size_t size, uint8_t seed) {
  Bytes data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(seed * 13 + i * 7 + 1);
  return data;
}

void Put16(Bytes& out, size_t at, uint32_t value) {
  out[at] = static_cast<uint8_t>(value);
  out[at + 1] = static_cast<uint8_t>(value >> 8);
}

void Put32(Bytes& out, size_t at, uint32_t value) {
  Put16(out, at, value & 0xFFFF);
  Put16(out, at + 2, value >> 16);
}

// Every kind of sector a protected disk holds, on two tracks of density's format.
TAtxImage ProtectedImage(archive::TAtxDensity density) {
  TAtxImage image;
  image.Density = density;
  image.Creator = archive::kAtxCreatorPelmo;
  image.CreatorVersion = 3;
  const uint16_t size = image.SectorSize();
  TAtxTrack plain{0, 0, density == archive::atx_single ? 0u : archive::kAtxTrackMfm, {}};
  for (uint8_t n = 1; n <= 4; ++n) {
    plain.Sectors.push_back({n, 0, static_cast<uint16_t>(n * 1400), Filled(size, n), {}, {}});
  }
  TAtxTrack odd{7, 0, plain.Flags | archive::kAtxSkewUnknown, {}};
  odd.Sectors = {
      {1, 0, 100, Filled(size, 21), {}, {}},
      {1, archive::kAtxCrcError, 13100, Filled(size, 22), {}, {}},  // a duplicate, bad
      {1, 0, 20000, Filled(size, 23), {}, {}},                      // and a third copy
      {2, archive::kAtxCrcError, 3000, Filled(size, 24), uint16_t{40}, {}},
      {3, archive::kAtxMissing, 5000, {}, {}, {}},
      {4, archive::kAtxDeleted, 7000, Filled(size, 25), {}, {}},
      {5, archive::kAtxLostData | archive::kAtxCrcError, 9000, Filled(size, 26), {}, uint8_t{1}},
      {200, 0, 26041, Filled(size, 27), {}, {}},  // a number no format has
  };
  image.Tracks = {plain, odd};
  return image;
}

TEST(Atx, ImagesOfEveryDensityComeBackAsTheyWereWritten) {
  for (const archive::TAtxDensity density :
       {archive::atx_single, archive::atx_enhanced, archive::atx_double}) {
    SCOPED_TRACE(int{density});
    const TAtxImage image = ProtectedImage(density);
    const Bytes file = archive::WriteAtx(image);
    TAtxImage back;
    std::string error;
    ASSERT_TRUE(archive::ReadAtx(file, back, error)) << error;
    EXPECT_EQ(back, image);
    // The header's end is the file's length; the records start after the 48-byte header.
    EXPECT_EQ(file[28], 48);
    EXPECT_EQ(file[32] | (file[33] << 8) | (file[34] << 16), static_cast<int>(file.size()));
  }
}

// A file put together from the layout's description, byte by byte: one track (number 5) with
// sector 1 twice, the second copy with a CRC error and weak from byte 64, and sector 2 missing
// its data.
Bytes HandBuiltFile() {
  Bytes file(48 + 32 + 32 + 8 + 256 + 8 + 8, 0);
  file[0] = 'A';
  file[1] = 'T';
  file[2] = '8';
  file[3] = 'X';
  Put16(file, 4, 1);
  Put16(file, 6, 1);
  file[18] = 0;               // SD
  Put32(file, 28, 48);        // the first record
  Put32(file, 32, 48 + 344);  // the end
  const size_t t = 48;
  Put32(file, t, 344);  // the record's length
  Put16(file, t + 4, 0);
  file[t + 8] = 5;
  Put16(file, t + 10, 3);
  Put32(file, t + 20, 32);
  const size_t list = t + 32;
  Put32(file, list, 8 + 3 * 8);
  file[list + 4] = 0x01;
  const uint8_t headers[3][8] = {
      {1, 0x00, 0x10, 0x00, 72, 0, 0, 0},   // position 16, data at 72 in the record
      {1, 0x48, 0x00, 0x33, 200, 0, 0, 0},  // position 0x3300, CRC error, extended
      {2, 0x10, 0xFF, 0x01, 0, 0, 0, 0},    // position 511, no data
  };
  for (size_t i = 0; i < 3; ++i) std::copy_n(headers[i], 8, file.begin() + list + 8 + i * 8);
  const size_t data = list + 32;
  Put32(file, data, 8 + 256);
  file[data + 4] = 0x00;
  for (size_t i = 0; i < 256; ++i) file[data + 8 + i] = static_cast<uint8_t>(i);
  const size_t weak = data + 8 + 256;
  Put32(file, weak, 8);
  file[weak + 4] = 0x10;
  file[weak + 5] = 1;
  Put16(file, weak + 6, 64);
  return file;  // the last 8 bytes: the chunk of length 0
}

TEST(Atx, ReadsAFileBuiltFromTheLayout) {
  const Bytes file = HandBuiltFile();
  TAtxImage image;
  std::string error;
  ASSERT_TRUE(archive::ReadAtx(file, image, error)) << error;
  EXPECT_EQ(image.Density, archive::atx_single);
  ASSERT_EQ(image.Tracks.size(), 1U);
  const TAtxTrack& track = image.Tracks[0];
  EXPECT_EQ(track.Number, 5);
  ASSERT_EQ(track.Sectors.size(), 3U);
  Bytes first(128), second(128);
  for (size_t i = 0; i < 128; ++i) {
    first[i] = static_cast<uint8_t>(i);
    second[i] = static_cast<uint8_t>(128 + i);
  }
  EXPECT_EQ(track.Sectors[0], (TAtxSector{1, 0, 16, first, {}, {}}));
  EXPECT_EQ(track.Sectors[1], (TAtxSector{1, archive::kAtxCrcError, 0x3300, second, 64, {}}));
  EXPECT_EQ(track.Sectors[2], (TAtxSector{2, archive::kAtxMissing, 511, {}, {}, {}}));
  // Our writer lays the same track out the same way, byte for byte.
  EXPECT_EQ(archive::WriteAtx(image), file);
}

TEST(Atx, EveryShorterFileIsRefusedOrReadWithinItsBytes) {
  const Bytes whole = archive::WriteAtx(ProtectedImage(archive::atx_single));
  for (size_t size = 0; size < whole.size(); ++size) {
    const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
    TAtxImage image;
    std::string error;
    if (archive::ReadAtx(cut, image, error)) {
      // Only a cut between whole records reads, and it holds fewer tracks.
      EXPECT_LT(image.Tracks.size(), 2U) << size;
    } else {
      EXPECT_FALSE(error.empty()) << size;
    }
  }
}

TEST(Atx, HostileFieldsAreNamedWithTheirOffset) {
  struct TCase {
    const char* Name;
    size_t At;
    uint32_t Value;
    int Width;  // bytes written at At
    const char* Message;
  };
  // Offsets in HandBuiltFile: the record at 48, its list at 80, its data chunk at 112, the weak
  // chunk at 376.
  const TCase cases[] = {
      {"signature", 0, 'B', 1, "offset 0: no \"AT8X\" signature"},
      {"density", 18, 3, 1, "offset 18: density 3"},
      {"first record past the end", 28, 5000, 4, "offset 28: the first record at 5000"},
      {"record longer than the file", 48, 345, 4, "offset 48: a record of 345 bytes"},
      {"record shorter than its header", 48, 20, 4, "shorter than its 32-byte header"},
      {"track number", 56, 40, 1, "offset 56: track 40 (0 to 39)"},
      {"chunks outside the record", 68, 400, 4, "its chunks start at 400"},
      {"sector count against the list", 58, 4, 2, "a sector list of 32 bytes for 4 sectors"},
      {"chunk longer than the record", 80, 1000, 4, "offset 80: track 5: a chunk of 1000 bytes"},
      {"data past the record", 100, 300, 4, "sector 1's data at 300 reaches past its record"},
      {"data before the chunks", 92, 4, 4, "sector 1's data at 4"},
      {"weak chunk for no sector", 381, 3, 1, "sector index 3 of 3 listed"},
      {"weak offset past the sector", 382, 128, 2, "weak from byte 128 of a 128-byte sector"},
      {"long size code", 380, 0x11, 1, "a long sector of size code 64"},  // the weak chunk's
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Bytes file = HandBuiltFile();
    if (c.Width == 1) file[c.At] = static_cast<uint8_t>(c.Value);
    if (c.Width == 2) Put16(file, c.At, c.Value);
    if (c.Width == 4) Put32(file, c.At, c.Value);
    TAtxImage image;
    std::string error;
    EXPECT_FALSE(archive::ReadAtx(file, image, error));
    EXPECT_NE(error.find(c.Message), std::string::npos) << error;
  }
}

TEST(Atx, TracksTwiceAndRecordsOfOtherKinds) {
  TAtxImage image = ProtectedImage(archive::atx_single);
  Bytes file = archive::WriteAtx(image);
  // A record of another type (a host's) after the tracks is passed over, whether the header's
  // end counts it or not.
  Bytes withHost = file;
  withHost.resize(file.size() + 48, 0);
  Put32(withHost, file.size(), 48);
  Put16(withHost, file.size() + 4, 0x0100);
  for (const bool counted : {false, true}) {
    if (counted) Put32(withHost, 32, static_cast<uint32_t>(withHost.size()));
    TAtxImage back;
    std::string error;
    ASSERT_TRUE(archive::ReadAtx(withHost, back, error)) << error;
    EXPECT_EQ(back, image);
  }
  image.Tracks[1].Number = 0;
  TAtxImage back;
  std::string error;
  EXPECT_FALSE(archive::ReadAtx(archive::WriteAtx(image), back, error));
  EXPECT_NE(error.find("track 0 a second time"), std::string::npos) << error;
}

// An ATX image as the sectors a disk gets: sector 2 twice (a CRC error first, then clean),
// sector 5 only with a CRC error, sector 6 weak, sector 7 nowhere, sector 8 a header without
// data; every other sector of track 0 once and clean; the other tracks not in the file.
TAtxImage TrackZero(archive::TAtxDensity density) {
  TAtxImage image;
  image.Density = density;
  const uint16_t size = image.SectorSize();
  const auto spt = static_cast<uint8_t>(image.Geometry().SectorsPerTrack);
  TAtxTrack track{0, 0, 0, {}};
  track.Sectors.push_back({2, archive::kAtxCrcError, 10, Filled(size, 99), {}, {}});
  for (uint8_t n = 1; n <= spt; ++n) {
    const auto position = static_cast<uint16_t>(n * 900);
    if (n == 5) {
      track.Sectors.push_back({n, archive::kAtxCrcError, position, Filled(size, n), {}, {}});
    } else if (n == 6) {
      track.Sectors.push_back({n, archive::kAtxCrcError, position, Filled(size, n), 9, {}});
    } else if (n == 8) {
      track.Sectors.push_back({n, archive::kAtxMissing, position, {}, {}, {}});
    } else if (n != 7) {
      track.Sectors.push_back({n, 0, position, Filled(size, n), {}, {}});
    }
  }
  image.Tracks = {track};
  return image;
}

TEST(Atx, ReadAsAnImageEachSectorIsItsFirstCleanCopy) {
  for (const archive::TAtxDensity density :
       {archive::atx_single, archive::atx_enhanced, archive::atx_double}) {
    SCOPED_TRACE(int{density});
    const TAtxImage atx = TrackZero(density);
    archive::TImageData image;
    std::string error;
    ASSERT_TRUE(archive::ReadImage(archive::WriteAtx(atx), archive::image_atx, image, error))
        << error;
    EXPECT_TRUE(image.Format.SameFormat(atx.Geometry()));
    EXPECT_EQ(image.Complete, atx.Geometry().Total());
    EXPECT_TRUE(image.Shortfall().empty());
    const auto sector = [&image](uint16_t n) {
      const std::span<const uint8_t> bytes = image.Sector(n);
      return Bytes(bytes.begin(), bytes.end());
    };
    // Sectors 1 to 3 of a DD disk are 128 bytes on the bus: the start of what the file holds.
    const size_t boot = density == archive::atx_double ? 128 : atx.SectorSize();
    const Bytes first = Filled(atx.SectorSize(), 1);
    EXPECT_EQ(sector(1), Bytes(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(boot)));
    EXPECT_EQ(sector(2).size(), boot);
    EXPECT_EQ(sector(2)[0], Filled(atx.SectorSize(), 2)[0]);
    EXPECT_EQ(sector(9), Filled(atx.SectorSize(), 9));
    EXPECT_EQ(sector(5), Filled(atx.SectorSize(), 5));
    const uint16_t past = atx.Geometry().SectorsPerTrack + 1;
    EXPECT_EQ(sector(past), Bytes(atx.SectorSize(), 0));
    struct TState {
      uint16_t Sector;
      archive::sectStatus State;
      bool Kept;
    };
    for (const TState& s :
         {TState{1, archive::sect_ok_status, true}, TState{2, archive::sect_ok_status, true},
          TState{5, archive::sect_bad_status, true}, TState{6, archive::sect_bad_status, true},
          TState{7, archive::sect_bad_status, false}, TState{8, archive::sect_bad_status, false},
          TState{past, archive::sect_bad_status, false}}) {
      EXPECT_EQ(image.States.at(s.Sector - 1), s.State) << s.Sector;
      EXPECT_EQ(image.Kept.at(s.Sector - 1), s.Kept) << s.Sector;
    }
    EXPECT_EQ(image.Duplicated, 1U);
    EXPECT_EQ(image.Weak, 1U);
  }
}

TEST(Atx, TheSignatureDecidesWhatAFileIs) {
  testsupport::TTempDir dir("pelmo-atx");
  const auto write = [&dir](const std::string& name, const Bytes& bytes) {
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return (dir / name).string();
  };
  const auto header = sio::AtrHeader(128, 720 * 128);
  Bytes atr(header.begin(), header.end());
  atr.resize(16 + 720 * 128, 0x11);
  const Bytes atx = archive::WriteAtx(TrackZero(archive::atx_single));
  struct TCase {
    std::string Name;
    Bytes File;
    archive::TImageKind Kind;
    const char* Error;  // empty: read
  };
  const TCase cases[] = {
      {"atx.atr", atx, archive::image_atx, ""},
      {"atr.atx", atr, archive::image_atr, ""},
      {"none.atx", Bytes(100, 0x11), archive::image_atx, "not a usable ATX image: offset 0"},
      {"none.atr", Bytes(100, 0x11), archive::image_atr, "not a usable ATR image: offset 0"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    archive::TImageData image;
    std::string error;
    const bool read = archive::ReadImageFile(write(c.Name, c.File), image, error);
    EXPECT_EQ(read, std::string(c.Error).empty()) << error;
    if (read) {
      EXPECT_EQ(image.Kind, c.Kind);
    } else {
      EXPECT_NE(error.find(c.Error), std::string::npos) << error;
    }
  }
}

TEST(Atx, NamesAndSignature) {
  EXPECT_TRUE(archive::IsAtxName("game.atx"));
  EXPECT_TRUE(archive::IsAtxName("GAME.ATX"));
  EXPECT_FALSE(archive::IsAtxName("game.atr"));
  EXPECT_FALSE(archive::IsAtxName("atx"));
  EXPECT_TRUE(archive::LooksLikeAtx(HandBuiltFile()));
  EXPECT_FALSE(archive::LooksLikeAtx(Bytes{'A', 'T', '8'}));
}

}  // namespace
