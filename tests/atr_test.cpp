#include "archive/Atr.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <array>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/Errors.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

class AtrFile : public ::testing::Test {
 protected:
  void SetUp() override { Path = (Dir / "disk.atr").string(); }

  Bytes ReadFile() const {
    std::ifstream in(Path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  testsupport::TTempDir Dir{"pelmo-atr"};
  std::string Path;
};

// A sector's worth of bytes that differ from sector to sector and are never all zero.
std::array<uint8_t, 256> SectorData(uint16_t n) {
  std::array<uint8_t, 256> data{};
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(n * 31 + i * 7 + 1);
  return data;
}

struct TGeometry {
  const char* Density;
  size_t FileSize;
  std::array<uint8_t, 6> Header;  // the ten bytes after these are zero
};

const TGeometry Sd{"SD", 92176, {0x96, 0x02, 0x80, 0x16, 0x80, 0x00}};
const TGeometry Ed{"ED", 133136, {0x96, 0x02, 0x80, 0x20, 0x80, 0x00}};
const TGeometry Dd{"DD", 183952, {0x96, 0x02, 0xE8, 0x2C, 0x00, 0x01}};

// The file an empty writer of this geometry leaves: the header and zeros.
Bytes EmptyImage(const TGeometry& geometry) {
  Bytes image(geometry.FileSize, 0);
  std::copy(geometry.Header.begin(), geometry.Header.end(), image.begin());
  return image;
}

struct TEmptyCase {
  const char* Density;
  TGeometry Expected;
};

TEST_F(AtrFile, EmptyImageOfEveryDensityName) {
  const TEmptyCase cases[] = {
      {"SD", Sd}, {"ED", Ed}, {"DD", Dd}, {"", Sd}, {"dd", Sd}, {"ed", Sd}, {"QD", Sd}, {"DD ", Sd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("density \"") + c.Density + "\"");
    archive::TAtr(Path, c.Density).Close();
    const Bytes file = ReadFile();
    ASSERT_EQ(file.size(), c.Expected.FileSize);
    EXPECT_EQ(file, EmptyImage(c.Expected));
  }
}

struct TPlaceCase {
  const TGeometry* Geometry;
  uint16_t Sector;
  size_t Offset;
  size_t Length;
};

TEST_F(AtrFile, OneSectorLandsAtItsPlace) {
  const TPlaceCase cases[] = {
      {&Sd, 1, 16, 128},        {&Sd, 3, 272, 128}, {&Sd, 4, 400, 128},
      {&Sd, 720, 92048, 128},   {&Ed, 1, 16, 128},  {&Ed, 720, 92048, 128},
      {&Ed, 1040, 133008, 128}, {&Dd, 1, 16, 128},  {&Dd, 2, 144, 128},
      {&Dd, 3, 272, 128},       {&Dd, 4, 400, 256}, {&Dd, 5, 656, 256},
      {&Dd, 720, 183696, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Geometry->Density) + " sector " + std::to_string(c.Sector));
    const auto data = SectorData(c.Sector);
    {
      archive::TAtr atr(Path, c.Geometry->Density);
      atr.WriteSector(data.data(), c.Sector);
      atr.Close();
    }
    Bytes expected = EmptyImage(*c.Geometry);
    std::copy_n(data.begin(), c.Length, expected.begin() + static_cast<ptrdiff_t>(c.Offset));
    EXPECT_EQ(ReadFile(), expected);
  }
}

TEST_F(AtrFile, WholeDoubleDensityDiskInOrder) {
  Bytes expected = EmptyImage(Dd);
  {
    archive::TAtr atr(Path, "DD");
    size_t offset = 16;
    for (uint16_t n = 1; n <= 720; ++n) {
      const auto data = SectorData(n);
      atr.WriteSector(data.data(), n);
      const size_t length = n < 4 ? 128 : 256;
      std::copy_n(data.begin(), length, expected.begin() + static_cast<ptrdiff_t>(offset));
      offset += length;
    }
    EXPECT_EQ(atr.NextSector, 721);
    atr.Close();
  }
  EXPECT_EQ(ReadFile(), expected);
}

TEST_F(AtrFile, SkippedSectorStaysZeroAndLaterOnesFindTheirPlaces) {
  Bytes expected = EmptyImage(Sd);
  {
    archive::TAtr atr(Path, "SD");
    for (uint16_t n = 1; n <= 602; ++n) {
      if (n == 600) continue;
      const auto data = SectorData(n);
      atr.WriteSector(data.data(), n);
      std::copy_n(data.begin(), 128, expected.begin() + 16 + (n - 1) * 128);
    }
    atr.Close();
  }
  const Bytes file = ReadFile();
  EXPECT_EQ(file, expected);
  EXPECT_EQ(Bytes(file.begin() + 76688, file.begin() + 76816), Bytes(128, 0));
  const auto s601 = SectorData(601);
  const auto s602 = SectorData(602);
  EXPECT_EQ(Bytes(file.begin() + 76816, file.begin() + 76944),
            Bytes(s601.begin(), s601.begin() + 128));
  EXPECT_EQ(Bytes(file.begin() + 76944, file.begin() + 77072),
            Bytes(s602.begin(), s602.begin() + 128));
}

TEST_F(AtrFile, SectorHandedOverAgainAfterAGapKeepsItsPlace) {
  const auto first = SectorData(1);
  const auto old3 = SectorData(3);
  const auto new3 = SectorData(99);
  {
    archive::TAtr atr(Path, "SD");
    atr.WriteSector(first.data(), 1);
    atr.WriteSector(old3.data(), 3);
    atr.WriteSector(new3.data(), 3);
    atr.Close();
  }
  Bytes expected = EmptyImage(Sd);
  std::copy_n(first.begin(), 128, expected.begin() + 16);
  std::copy_n(new3.begin(), 128, expected.begin() + 272);
  EXPECT_EQ(ReadFile(), expected);  // sector 4's place stays zero
}

// An existing file keeps its content until the whole new image replaces it.
TEST_F(AtrFile, ExistingFileIsUntouchedUntilTheImageReplacesIt) {
  const std::string old(200000, 'x');
  {
    std::ofstream out(Path, std::ios::binary);
    out << old;
  }
  {
    archive::TAtr atr(Path, "ED");
    const auto data = SectorData(1);
    atr.WriteSector(data.data(), 1);
    atr.WriteSector(data.data(), 1040);
    EXPECT_EQ(ReadFile(), Bytes(old.begin(), old.end()));
  }  // released without Close: the destructor writes the image
  Bytes expected = EmptyImage(Ed);
  const auto data = SectorData(1);
  std::copy_n(data.begin(), 128, expected.begin() + 16);
  std::copy_n(data.begin(), 128, expected.begin() + 133008);
  EXPECT_EQ(ReadFile(), expected);
}

TEST_F(AtrFile, SectorZeroIsRefusedAndChangesNothing) {
  {
    archive::TAtr atr(Path, "SD");
    const auto data = SectorData(0);
    try {
      atr.WriteSector(data.data(), 0);
      FAIL() << "sector 0 was accepted";
    } catch (const platform::EProgramError& error) {
      EXPECT_STREQ(error.what(), "Sector = 0 is not allowed. Now, I am unpredictable. ;)");
    }
    EXPECT_EQ(atr.NextSector, 1);
    EXPECT_THROW(atr.SeekSector(0), platform::EProgramError);
    atr.Close();
  }
  EXPECT_EQ(ReadFile(), EmptyImage(Sd));
}

struct TBeyondCase {
  const char* Density;
  uint16_t Sector;
  size_t Offset;
  size_t FileSize;
  std::array<uint8_t, 6> Header;
};

TEST_F(AtrFile, SectorBeyondTheCountIsKeptAndCountedByTheHeader) {
  const TBeyondCase cases[] = {
      // 5768 paragraphs
      {"SD", 721, 92176, 92304, {0x96, 0x02, 0x88, 0x16, 0x80, 0x00}},
      // 8328 paragraphs
      {"ED", 1041, 133136, 133264, {0x96, 0x02, 0x88, 0x20, 0x80, 0x00}},
      // 11512 paragraphs
      {"DD", 721, 183952, 184208, {0x96, 0x02, 0xF8, 0x2C, 0x00, 0x01}},
      // 524,280 paragraphs: the count needs its high byte
      {"SD", 65535, 8388368, 8388496, {0x96, 0x02, 0xF8, 0xFF, 0x80, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Density) + " sector " + std::to_string(c.Sector));
    const auto last = SectorData(2);
    const auto beyond = SectorData(c.Sector);
    const size_t length = std::string(c.Density) == "DD" ? 256 : 128;
    {
      archive::TAtr atr(Path, c.Density);
      atr.WriteSector(last.data(), 2);
      atr.WriteSector(beyond.data(), c.Sector);
      atr.Close();
    }
    const Bytes file = ReadFile();
    ASSERT_EQ(file.size(), c.FileSize);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 6), Bytes(c.Header.begin(), c.Header.end()));
    const uint8_t highByte = c.Sector == 65535 ? 0x07 : 0x00;
    EXPECT_EQ(file[6], highByte);
    EXPECT_EQ(Bytes(file.begin() + 7, file.begin() + 16), Bytes(9, 0));
    // Header paragraphs cover exactly the data after the header.
    const size_t paragraphs = file[2] | (file[3] << 8) | (file[6] << 16);
    EXPECT_EQ(paragraphs * 16 + 16, file.size());
    EXPECT_EQ(Bytes(file.begin() + static_cast<ptrdiff_t>(c.Offset), file.end()),
              Bytes(beyond.begin(), beyond.begin() + static_cast<ptrdiff_t>(length)));
    EXPECT_EQ(file[144], last[0]);  // sector 2, untouched by the growth
  }
}

TEST_F(AtrFile, FileThatCannotBeCreatedRaisesNamingIt) {
  const std::string path = (Dir / "missing" / "disk.atr").string();
  try {
    archive::TAtr atr(path, "SD");
    FAIL() << "writer created in a missing folder";
  } catch (const platform::EFCreateError& error) {
    EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
  }
}

#if !defined(_WIN32)
// A device is never replaced by an image: the write fails and says so.
TEST(AtrWriteError, FailingWriteAtReleaseReachesTheCaller) {
  archive::TAtr atr("/dev/full", "SD");
  const auto data = SectorData(1);
  atr.WriteSector(data.data(), 1);
  try {
    atr.Close();
    FAIL() << "a write to a device was reported as success";
  } catch (const platform::EWriteError& error) {
    EXPECT_NE(std::string(error.what()).find("/dev/full"), std::string::npos) << error.what();
  }
  EXPECT_TRUE(fs::is_character_file("/dev/full"));
  EXPECT_TRUE(atr.Closed());
  EXPECT_NO_THROW(atr.Close());  // once only
  EXPECT_THROW(atr.WriteSector(data.data(), 2), platform::EProgramError);
}
#endif

TEST(AtrWriteError, DestructorSwallowsTheWriteError) {
  EXPECT_NO_THROW({ archive::TAtr atr("/dev/full", "DD"); });
}

#if !defined(_WIN32)
// A file system that fills up while the image is written (a file size limit stands in for it,
// as root too): the old file stays whole, no temporary file is left, the error names the file.
TEST_F(AtrFile, DiskFullLeavesTheOldFileWhole) {
  const std::string old = "the image of an earlier run";
  {
    std::ofstream out(Path, std::ios::binary);
    out << old;
  }
  archive::TAtr atr(archive::TAtr::DensityGeometry("SD"));
  std::string error;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool saved_ok = atr.SaveTo(Path, error);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldSignal);
  EXPECT_FALSE(saved_ok);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(ReadFile(), Bytes(old.begin(), old.end()));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(Dir.Path())) ++entries;
  EXPECT_EQ(entries, 1u);
}
#endif

// XFD images hold the sectors alone, sector n at (n - 1) x the sector size.
TEST_F(AtrFile, XfdImagesHaveNoHeader) {
  EXPECT_EQ(archive::TAtr::KindOf("disk.XFD"), archive::image_xfd);
  EXPECT_EQ(archive::TAtr::KindOf("disk.atr"), archive::image_atr);
  EXPECT_EQ(archive::TAtr::KindOf("disk"), archive::image_atr);
  archive::TAtr atr(archive::TAtr::DensityGeometry("ED"), archive::image_xfd);
  const auto data = SectorData(3);
  atr.WriteSector(data.data(), 1040);
  std::string error;
  ASSERT_TRUE(atr.SaveTo(Path, error)) << error;
  const Bytes file = ReadFile();
  ASSERT_EQ(file.size(), 1040u * 128);
  EXPECT_EQ(Bytes(file.begin() + 1039 * 128, file.end()), Bytes(data.begin(), data.begin() + 128));
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 16), Bytes(16, 0));
}

}  // namespace
