#include "ui/DiskMap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/Dialogs.h"
#include "tests/support/RecordingDialogs.h"
#include "tests/support/TempDir.h"
#include "ui/AtariPalette.h"
#include "ui/Config.h"

namespace {

namespace fs = std::filesystem;
using archive::sectStatus;
using ui::TDiskMap;

using testsupport::TRecordingDialogs;

// Colour numbers chosen so that every role has a pixel of its own.
constexpr uint8_t kBg = 0x00;
constexpr uint8_t kNotInit = 0x0A;
constexpr uint8_t kOk = 0xB6;
constexpr uint8_t kBad = 0x34;
constexpr uint8_t kEmpty = 0x78;
constexpr uint8_t kInUse = 0x1E;

class DiskMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config = std::make_unique<ui::TConfig>((Dir / "pelmo.ini").string());
    Config->MapBgColor = kBg;
    Config->NotInitializedColor = kNotInit;
    Config->OkColor = kOk;
    Config->BadColor = kBad;
    Config->EmptyColor = kEmpty;
    Config->InUseColor = kInUse;
    Field = Config.get();
    platform::SetDialogs(&Dialogs);
    const uint8_t colours[] = {kBg, kNotInit, kOk, kBad, kEmpty, kInUse, 0x44};
    for (const uint8_t a : colours) {
      for (const uint8_t b : colours) {
        if (a != b) {
          ASSERT_NE(ui::PaletteColor(a), ui::PaletteColor(b));
        }
      }
    }
  }
  void TearDown() override {
    platform::SetDialogs(nullptr);
    Config.reset();
  }

  ui::TConfigRef Ref() const { return &Field; }

  static uint32_t Pixel(const TDiskMap& map, unsigned x, unsigned y) {
    return map.PixelRow(static_cast<uint16_t>(y))[x];
  }

  testsupport::TTempDir Dir{"pelmo-map"};
  std::unique_ptr<ui::TConfig> Config;
  ui::TConfig* Field = nullptr;
  TRecordingDialogs Dialogs;
};

struct TLayout {
  uint8_t SectorsPerTrack;
  unsigned CellRows;  // pixel rows owned by one sector
};

// Every pixel of a fresh map: a painted cell interior in NotInitializedColor, rims and the rows
// below the last position in the background.
TEST_F(DiskMapTest, FreshMapPaintsEveryCellInsideItsRims) {
  for (const TLayout layout : {TLayout{18, 8}, TLayout{26, 6}}) {
    SCOPED_TRACE("sectors per track " + std::to_string(layout.SectorsPerTrack));
    testing::internal::CaptureStdout();
    TDiskMap map(Ref(), layout.SectorsPerTrack, 40);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Sector map init finished.\n");
    EXPECT_TRUE(Dialogs.Messages.empty());
    EXPECT_FALSE(map.Visible);
    EXPECT_EQ(map.SectorCount, layout.SectorsPerTrack * 40);
    EXPECT_EQ(map.States().SectorCount(), map.SectorCount);
    EXPECT_EQ(map.Left, 5);
    EXPECT_EQ(map.Top, 10);
    EXPECT_EQ(map.Right, 34);
    EXPECT_EQ(map.Bottom, 19);
    ASSERT_EQ(map.Width, 480);
    ASSERT_EQ(map.Height, 160);
    EXPECT_EQ(map.LastX, 479);
    EXPECT_EQ(map.LastY, 159);
    ASSERT_EQ(map.Pixels.size(), 480U * 160U);
    EXPECT_EQ(map.PixelRow(0), map.Pixels.data());
    EXPECT_EQ(map.PixelRow(159), map.Pixels.data() + 159 * 480);
    EXPECT_EQ(map.PixelRow(160), nullptr);

    const unsigned usedRows = layout.SectorsPerTrack * layout.CellRows;
    unsigned wrong = 0;
    for (unsigned y = 0; y < 160; ++y) {
      for (unsigned x = 0; x < 480; ++x) {
        const unsigned cx = x % 12;
        const unsigned cy = y % layout.CellRows;
        const bool painted =
            y < usedRows && cx >= 1 && cx <= 10 && cy >= 1 && cy <= layout.CellRows - 2;
        const uint32_t expected = ui::PaletteColor(painted ? kNotInit : kBg);
        if (Pixel(map, x, y) != expected && ++wrong <= 5) {
          ADD_FAILURE() << "pixel " << x << "," << y << (painted ? " not painted" : " painted");
        }
      }
    }
    EXPECT_EQ(wrong, 0U);
  }
}

struct TCell {
  uint8_t SectorsPerTrack;
  uint16_t Sector;
  unsigned FirstColumn, LastColumn, FirstRow, LastRow;
};

// One sector in a state of its own: exactly its cell changes, its rims keep the background.
TEST_F(DiskMapTest, SectorPaintsItsOwnCell) {
  const TCell cells[] = {
      {18, 1, 1, 10, 1, 6},      {18, 2, 1, 10, 9, 14},         {18, 18, 1, 10, 137, 142},
      {18, 19, 13, 22, 1, 6},    {18, 720, 469, 478, 137, 142}, {26, 1, 1, 10, 1, 4},
      {26, 26, 1, 10, 151, 154}, {26, 27, 13, 22, 1, 4},        {26, 1040, 469, 478, 151, 154},
  };
  for (const auto& c : cells) {
    SCOPED_TRACE(std::to_string(c.SectorsPerTrack) + " per track, sector " +
                 std::to_string(c.Sector));
    testing::internal::CaptureStdout();
    TDiskMap map(Ref(), c.SectorsPerTrack, 40);
    testing::internal::GetCapturedStdout();
    const std::vector<uint32_t> before = map.Pixels;
    map.SetStatus(c.Sector, archive::sect_ok_status);
    EXPECT_EQ(map.Status(c.Sector), archive::sect_ok_status);
    for (unsigned y = 0; y < 160; ++y) {
      for (unsigned x = 0; x < 480; ++x) {
        const bool inside =
            x >= c.FirstColumn && x <= c.LastColumn && y >= c.FirstRow && y <= c.LastRow;
        const uint32_t expected = inside ? ui::PaletteColor(kOk) : before[y * 480 + x];
        ASSERT_EQ(Pixel(map, x, y), expected) << "pixel " << x << "," << y;
      }
    }
    // The one-pixel rims around the cell are background.
    for (unsigned x = c.FirstColumn - 1; x <= c.LastColumn + 1; ++x) {
      EXPECT_EQ(Pixel(map, x, c.FirstRow - 1), ui::PaletteColor(kBg));
      EXPECT_EQ(Pixel(map, x, c.LastRow + 1), ui::PaletteColor(kBg));
    }
  }
}

TEST_F(DiskMapTest, EveryStateHasItsConfiguredColour) {
  testing::internal::CaptureStdout();
  TDiskMap map(Ref(), 18, 40);
  testing::internal::GetCapturedStdout();
  const struct {
    sectStatus State;
    uint8_t Colour;
  } cases[] = {
      {archive::sect_not_initialized_status, kNotInit},
      {archive::sect_ok_status, kOk},
      {archive::sect_bad_status, kBad},
      {archive::sect_empty_status, kEmpty},
      {archive::sect_inuse_status, kInUse},
      {static_cast<sectStatus>(5), kBad},
      {static_cast<sectStatus>(0xFFFFFFFFU), kBad},
  };
  uint16_t n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE("state " + std::to_string(c.State));
    EXPECT_EQ(map.StatusColor(c.State), c.Colour);
    map.SetStatus(n, archive::sect_ok_status);
    map.SetStatus(n, c.State);
    EXPECT_EQ(map.Status(n), c.State);
    const unsigned t = (n - 1) / 18;
    const unsigned i = (n - 1) % 18;
    EXPECT_EQ(Pixel(map, 12 * t + 5, 8 * i + 3), ui::PaletteColor(c.Colour));
    n += 19;  // a different track and position each time
  }
}

TEST_F(DiskMapTest, SectorsOutsideTheMapChangeNothing) {
  for (const uint8_t spt : {18, 26}) {
    SCOPED_TRACE("sectors per track " + std::to_string(spt));
    testing::internal::CaptureStdout();
    TDiskMap map(Ref(), spt, 40);
    testing::internal::GetCapturedStdout();
    const std::vector<uint32_t> pixels = map.Pixels;
    const uint16_t notRead = map.States().Count(archive::sect_not_initialized_status);
    for (const uint16_t n :
         {uint16_t{0}, static_cast<uint16_t>(map.SectorCount + 1), uint16_t{0xFFFF}}) {
      map.SetStatus(n, archive::sect_bad_status);
      map.DrawSector(n, kBad);
      EXPECT_EQ(map.Status(n), archive::sect_not_initialized_status);
    }
    map.FillCell(0xFFFF, 0xFFFF, kBad);  // wholly outside the picture
    EXPECT_EQ(map.Pixels, pixels);
    EXPECT_EQ(map.States().Count(archive::sect_not_initialized_status), notRead);
  }
}

TEST_F(DiskMapTest, UnsupportedFormatsGiveAMessageAndAnEmptyMap) {
  const char* const perTrack = "Sorry, format not supported yet. Only 18/26 Sectors Per Track.";
  const char* const tracks = "Sorry, format not supported yet. Only 40 Tracks.";
  const struct {
    uint8_t SectorsPerTrack;
    uint8_t Tracks;
    const char* Message;
  } cases[] = {
      {18, 80, tracks},   {26, 35, tracks},   {18, 0, tracks},   {0, 40, perTrack},
      {16, 40, perTrack}, {19, 40, perTrack}, {0, 80, perTrack}, {255, 255, perTrack},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.SectorsPerTrack) + " x " + std::to_string(c.Tracks));
    Dialogs.Messages.clear();
    testing::internal::CaptureStdout();
    TDiskMap map(Ref(), c.SectorsPerTrack, c.Tracks);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(Dialogs.Messages, std::vector<std::string>{c.Message});
    EXPECT_EQ(map.SectorCount, 0);
    EXPECT_EQ(map.States().SectorCount(), 0);
    EXPECT_TRUE(map.Pixels.empty());
    EXPECT_EQ(map.Width, 0);
    EXPECT_EQ(map.Height, 0);
    EXPECT_EQ(map.Right, 0);
    EXPECT_EQ(map.Bottom, 0);
    EXPECT_EQ(map.PixelRow(0), nullptr);
    for (const uint16_t n : {0, 1, 720, 1040}) map.SetStatus(n, archive::sect_ok_status);
    map.FillCell(0, 0, kOk);
    EXPECT_TRUE(map.Pixels.empty());
    EXPECT_EQ(map.Status(1), archive::sect_not_initialized_status);
  }
}

TEST_F(DiskMapTest, ColourChangesReachOnlyCellsPaintedLater) {
  testing::internal::CaptureStdout();
  TDiskMap map(Ref(), 18, 40);
  testing::internal::GetCapturedStdout();
  map.SetStatus(1, archive::sect_ok_status);
  Config->OkColor = kEmpty;
  map.SetStatus(2, archive::sect_ok_status);
  EXPECT_EQ(Pixel(map, 5, 3), ui::PaletteColor(kOk));
  EXPECT_EQ(Pixel(map, 5, 11), ui::PaletteColor(kEmpty));

  // The map reads through the form's field, so a configuration put in its place counts too.
  ui::TConfig other((Dir / "other.ini").string());
  other.InUseColor = 0x44;
  Field = &other;
  map.SetStatus(3, archive::sect_inuse_status);
  EXPECT_EQ(Pixel(map, 5, 19), ui::PaletteColor(0x44));
  EXPECT_EQ(Pixel(map, 5, 3), ui::PaletteColor(kOk));
  Field = Config.get();
}

}  // namespace
