// The merge in-process, over the layouts an image holds a disk in: a sector taken from the
// first read that has it good, in its own length (the short boot sectors of a double-density
// ATR, the whole ones of another), so that reads with different bad sectors give the disk.
#include "transfer/Merge.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "archive/ImageReader.h"
#include "sio/Geometry.h"

namespace {

using archive::sectStatus;

// An ATR of layout whose every sector's bytes say which it is.
std::vector<uint8_t> Disk(const sio::TDiskGeometry& layout) {
  const auto header = sio::AtrHeader(layout.SectorSize, layout.DataBytes());
  std::vector<uint8_t> file(header.begin(), header.end());
  for (uint32_t n = 1; n <= layout.Total(); ++n) {
    for (uint16_t i = 0; i < layout.SectorLength(n); ++i) {
      file.push_back(static_cast<uint8_t>((n * 7 + i * 13) % 251 + 1));
    }
  }
  return file;
}

// A read of disk in which the sectors bad were not got: zeros, and their state bad.
transfer::TMergeRead ReadOf(const std::string& name, std::vector<uint8_t> disk,
                            const sio::TDiskGeometry& layout, const std::vector<uint16_t>& bad) {
  transfer::TMergeRead read;
  read.Name = name;
  read.States.assign(layout.Total(), archive::sect_ok_status);
  for (const uint16_t n : bad) {
    std::fill_n(disk.begin() + static_cast<std::ptrdiff_t>(16 + layout.Offset(n)),
                layout.SectorLength(n), 0);
    read.States[n - 1] = archive::sect_bad_status;
  }
  std::string error;
  EXPECT_TRUE(archive::ReadImage(disk, archive::image_atr, read.Image, error)) << error;
  return read;
}

TEST(Merge, ReadsWithDifferentBadSectorsGiveTheDiskInEveryLayout) {
  struct TCase {
    const char* Name;
    sio::TDiskGeometry Layout;
  };
  const TCase cases[] = {
      {"SD", sio::kSingleDensity},
      {"DD, boot sectors of 128 bytes", sio::kDoubleDensity},
      {"720 sectors of 256 bytes, boot sectors whole",
       sio::TDiskGeometry::OfSectors(720, 256, true)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::vector<uint8_t> disk = Disk(c.Layout);
    const std::vector<transfer::TMergeRead> reads = {ReadOf("one.atr", disk, c.Layout, {2, 500}),
                                                     ReadOf("two.atr", disk, c.Layout, {3, 700})};
    transfer::TMergeResult result;
    std::vector<std::string> problems;
    std::string error;
    ASSERT_TRUE(transfer::Merge(reads, archive::image_atr, {}, result, problems, error)) << error;
    EXPECT_EQ(result.File, disk);
    EXPECT_EQ(result.Bad, 0u);
    EXPECT_EQ(result.Conflicts, 0u);
    ASSERT_EQ(result.Report.Sources.size(), 720u);
    EXPECT_EQ(result.Report.Sources[1], "two.atr");
    EXPECT_EQ(result.Report.Sources[2], "one.atr");
    EXPECT_EQ(result.Report.Sources[499], "two.atr");
  }
}

// Reads of two layouts are no reads of one disk: refused, nothing made.
TEST(Merge, RefusesReadsOfTwoLayouts) {
  const std::vector<transfer::TMergeRead> reads = {
      ReadOf("sd.atr", Disk(sio::kSingleDensity), sio::kSingleDensity, {}),
      ReadOf("ed.atr", Disk(sio::kEnhancedDensity), sio::kEnhancedDensity, {})};
  transfer::TMergeResult result;
  std::vector<std::string> problems;
  std::string error;
  EXPECT_FALSE(transfer::Merge(reads, archive::image_atr, {}, result, problems, error));
  EXPECT_EQ(error,
            "ed.atr holds 1040 sectors of 128 bytes, sd.atr 720 of 128: not reads of one disk");
  EXPECT_TRUE(result.File.empty());
}

}  // namespace
