#include "ui/DiskMap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <memory>
#include <span>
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
constexpr uint8_t kRecovered = 0xB2;
constexpr uint8_t kProtected = 0x26;
constexpr uint8_t kScreenBg = 0x94;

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
    Config->RecoveredColor = kRecovered;
    Config->ProtectedColor = kProtected;
    Config->BgColor = kScreenBg;
    Field = Config.get();
    platform::SetDialogs(&Dialogs);
    const uint8_t colours[] = {kBg,    kNotInit,   kOk,        kBad,      kEmpty,
                               kInUse, kRecovered, kProtected, kScreenBg, 0x44};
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

// Every pixel of a fresh map: a painted cell interior in NotInitializedColor, rims in the map's
// background, the rows below the last position in the screen's (as around the map).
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
        const uint32_t expected = ui::PaletteColor(painted        ? kNotInit
                                                   : y < usedRows ? kBg
                                                                  : kScreenBg);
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

// A sector recovered on a later pass: its cell in the shade while it is good or empty, in its
// state's colour otherwise; numbers outside the map are no sector.
TEST_F(DiskMapTest, RecoveredSectorsHaveTheirOwnShade) {
  testing::internal::CaptureStdout();
  TDiskMap map(Ref(), 18, 40);
  testing::internal::GetCapturedStdout();
  const struct {
    uint16_t Sector;
    sectStatus State;
    uint8_t Colour;  // once marked recovered
  } cases[] = {
      {20, archive::sect_ok_status, kRecovered},
      {40, archive::sect_empty_status, kRecovered},
      {60, archive::sect_bad_status, kBad},
      {80, archive::sect_not_initialized_status, kNotInit},
  };
  EXPECT_FALSE(map.AnyRecovered());
  for (const auto& c : cases) {
    SCOPED_TRACE("sector " + std::to_string(c.Sector));
    const unsigned x = 12 * ((c.Sector - 1U) / 18) + 5;
    const unsigned y = 8 * ((c.Sector - 1U) % 18) + 3;
    map.SetStatus(c.Sector, c.State);
    EXPECT_EQ(Pixel(map, x, y), ui::PaletteColor(map.StatusColor(c.State)));
    map.MarkRecovered(c.Sector);
    EXPECT_TRUE(map.Recovered(c.Sector));
    EXPECT_EQ(map.SectorColor(c.Sector), c.Colour);
    EXPECT_EQ(Pixel(map, x, y), ui::PaletteColor(c.Colour));
    // The state stays the states' own: the counts do not change.
    EXPECT_EQ(map.Status(c.Sector), c.State);
  }
  EXPECT_TRUE(map.AnyRecovered());
  EXPECT_FALSE(map.Recovered(21));
  // The shade follows the state: read again as in use it is no longer shown, good again it is.
  map.SetStatus(20, archive::sect_inuse_status);
  EXPECT_EQ(Pixel(map, 12 * 1 + 5, 8 * 1 + 3), ui::PaletteColor(kInUse));
  map.SetStatus(20, archive::sect_ok_status);
  EXPECT_EQ(Pixel(map, 12 * 1 + 5, 8 * 1 + 3), ui::PaletteColor(kRecovered));
  const std::vector<uint32_t> pixels = map.Pixels;
  for (const uint16_t n : {uint16_t{0}, uint16_t{721}, uint16_t{0xFFFF}}) {
    map.MarkRecovered(n);
    EXPECT_FALSE(map.Recovered(n));
  }
  EXPECT_EQ(map.Pixels, pixels);
}

// The window's legend: four swatches in two rows, or five in columns of ten once a sector has
// the recovered shade or the protected colour; each swatch a 12 x 12 square in its cell.
TEST_F(DiskMapTest, LegendNamesAShadeOnlyWhenTheMapHasIt) {
  const std::array<std::array<uint8_t, 256>, 8> blank{};  // no glyph sets a pixel
  enum TMark : uint8_t { mark_none, mark_recovered, mark_protected };
  for (const TMark mark : {mark_none, mark_recovered, mark_protected}) {
    SCOPED_TRACE("mark " + std::to_string(mark));
    testing::internal::CaptureStdout();
    TDiskMap map(Ref(), 18, 40);
    testing::internal::GetCapturedStdout();
    map.SetStatus(7, archive::sect_ok_status);
    if (mark == mark_recovered) map.MarkRecovered(7);
    if (mark == mark_protected) map.MarkProtected(7);
    map.ShowLegend(blank);
    ASSERT_EQ(map.Height, 160 + 32);
    struct TSwatch {
      int Column, Row;
      uint8_t Colour;
    };
    const uint8_t shade = mark == mark_protected ? kProtected : kRecovered;
    const TSwatch four[] = {{0, 0, kOk}, {15, 0, kEmpty}, {0, 1, kBad}, {15, 1, kNotInit}};
    const TSwatch five[] = {
        {0, 0, kOk}, {10, 0, kEmpty}, {20, 0, kBad}, {0, 1, kNotInit}, {10, 1, shade}};
    const std::span<const TSwatch> swatches =
        mark != mark_none ? std::span<const TSwatch>(five) : std::span<const TSwatch>(four);
    for (const auto& s : swatches) {
      const unsigned x = 16U * s.Column;
      const unsigned y = 160U + 16U * s.Row;
      EXPECT_EQ(Pixel(map, x + 2, y + 2), ui::PaletteColor(s.Colour)) << s.Column << "," << s.Row;
      EXPECT_EQ(Pixel(map, x + 13, y + 13), ui::PaletteColor(s.Colour)) << s.Column << "," << s.Row;
      EXPECT_EQ(Pixel(map, x + 1, y + 1), ui::PaletteColor(kScreenBg)) << s.Column << "," << s.Row;
    }
    // No other swatch: the shade appears nowhere else in the legend's rows.
    int shaded = 0;
    for (unsigned y = 160; y < 192; ++y) {
      for (unsigned x = 0; x < 480; ++x) shaded += Pixel(map, x, y) == ui::PaletteColor(shade);
    }
    EXPECT_EQ(shaded, mark != mark_none ? 12 * 12 : 0);
  }
}

// Copy protection an ATX keeps: its cells in their colour whatever the state (a weak sector is
// bad, a duplicated one good), through later changes of state.
TEST_F(DiskMapTest, ProtectedSectorsKeepTheirColourWhateverTheirState) {
  testing::internal::CaptureStdout();
  TDiskMap map(Ref(), 18, 40);
  testing::internal::GetCapturedStdout();
  const auto cell = [&](uint16_t n) {
    return Pixel(map, 12 * ((n - 1U) / 18) + 5, 8 * ((n - 1U) % 18) + 3);
  };
  EXPECT_FALSE(map.AnyProtected());
  for (const auto& [n, state] : std::vector<std::pair<uint16_t, sectStatus>>{
           {19, archive::sect_ok_status}, {20, archive::sect_bad_status}}) {
    map.SetStatus(n, state);
    map.MarkProtected(n);
    EXPECT_EQ(cell(n), ui::PaletteColor(kProtected)) << n;
    EXPECT_EQ(map.Status(n), state);
    map.SetStatus(n, archive::sect_inuse_status);
    EXPECT_EQ(cell(n), ui::PaletteColor(kProtected)) << n;
  }
  EXPECT_TRUE(map.AnyProtected());
  EXPECT_EQ(cell(21), ui::PaletteColor(kNotInit));
  map.MarkProtected(0);
  map.MarkProtected(721);
  EXPECT_FALSE(map.Protected(721));
}
}  // namespace
