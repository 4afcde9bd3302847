// The picture of a finished sector map, compared by decoded pixels with
// tests/golden/map_picture.png. After a deliberate change of the layout, the font or the map,
// regenerate it with
//   PELMO_UPDATE_GOLDEN=1 BUILD/tests/mappicture_test
// and review the new PNG in the diff. A mismatch leaves the drawn picture in BUILD/golden-actual/.
#include "ui/MapPicture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/Dialogs.h"
#include "platform/Png.h"
#include "platform/Resources.h"
#include "tests/support/RecordingDialogs.h"
#include "tests/support/TempDir.h"
#include "ui/AtariPalette.h"
#include "ui/AtariScreen.h"
#include "ui/Config.h"
#include "ui/DiskMap.h"

namespace {

namespace fs = std::filesystem;
using archive::sectStatus;
using ui::TDiskMap;
using ui::TPicture;

bool Updating() {
  const char* value = std::getenv("PELMO_UPDATE_GOLDEN");
  return value != nullptr && std::string(value) == "1";
}

// The layout as drawn: a 16-pixel margin, the title (the caption's first line, folded at the
// map's 30 columns: two rows here) and 8 pixels, the map's grid of 480 x 144 (18 sectors of 8
// pixels, without the strip of the map's background under them), 4 pixels, the row of track
// numbers, the legend strip 16 pixels below it, the rest of the caption 16 pixels below that,
// one 16-pixel row a line.
constexpr int kMapLeft = 16;
constexpr int kGridHeight = 144;
constexpr int MapTop(int titleRows) { return 16 + (titleRows == 0 ? 0 : titleRows * 16 + 8); }
constexpr int LegendTop(int titleRows) { return MapTop(titleRows) + kGridHeight + 4 + 16 + 16; }
constexpr int CaptionTop(int titleRows) { return LegendTop(titleRows) + 16 + 16; }
constexpr int kMapTop = MapTop(2);
constexpr int kLegendTop = LegendTop(2);
constexpr int kCaptionTop = CaptionTop(2);

const std::vector<std::string> Caption = {"demo.atr: 40 tracks of 18 sectors",
                                          "720 sectors: 28 good, 1 empty, 2 bad"};

class MapPictureTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetDialogs(&Dialogs); }
  void TearDown() override {
    platform::SetDialogs(nullptr);
    Config.reset();
  }

  // The settings of an INI file holding text (none: the defaults, written fresh).
  void LoadConfig(const std::string& text) {
    const fs::path path = Dir / "pelmo.ini";
    if (!text.empty()) std::ofstream(path) << text;
    Config = std::make_unique<ui::TConfig>(path.string());
    Field = Config.get();
  }

  // A map of 40 tracks of 18 sectors with a few sectors in every state a finished map shows:
  // 1..30 read, 5 of them empty, 9 bad; 400 bad; the rest never read.
  std::unique_ptr<TDiskMap> SampleMap() {
    testing::internal::CaptureStdout();
    auto map = std::make_unique<TDiskMap>(&Field, 18, 40);
    testing::internal::GetCapturedStdout();
    for (uint16_t n = 1; n <= 30; ++n) map->SetStatus(n, archive::sect_ok_status);
    map->SetStatus(5, archive::sect_empty_status);
    map->SetStatus(9, archive::sect_bad_status);
    map->SetStatus(400, archive::sect_bad_status);
    return map;
  }

  static uint32_t At(const TPicture& picture, int x, int y) {
    return picture.Pixels[static_cast<size_t>(y) * picture.Width + x];
  }

  testsupport::TTempDir Dir{"pelmo-picture"};
  testsupport::TRecordingDialogs Dialogs;
  std::unique_ptr<ui::TConfig> Config;
  ui::TConfig* Field = nullptr;
};

TEST_F(MapPictureTest, FinishedMapMatchesTheGoldenPicture) {
  LoadConfig("");
  const std::unique_ptr<TDiskMap> map = SampleMap();
  const TPicture picture = ui::DrawMapPicture(*map, *Config, Caption);
  ASSERT_GT(picture.Width, 0);
  ASSERT_EQ(picture.Pixels.size(), static_cast<size_t>(picture.Width) * picture.Height);

  // Through the file and back, as the rescue writes it.
  const std::string written = (Dir / "map.png").string();
  std::string error;
  ASSERT_TRUE(platform::WritePng(written, picture.Width, picture.Height, picture.Pixels, error))
      << error;
  int width = 0;
  int height = 0;
  std::vector<uint32_t> actual;
  ASSERT_TRUE(platform::ReadPng(written, width, height, actual, error)) << error;
  ASSERT_EQ(actual, picture.Pixels);

  const fs::path golden = fs::path(PELMO_SOURCE_DIR) / "tests" / "golden" / "map_picture.png";
  if (Updating()) {
    ASSERT_TRUE(platform::WritePng(golden.string(), width, height, actual, error)) << error;
    std::cout << "wrote " << golden.string() << "\n";
    return;
  }
  int goldenWidth = 0;
  int goldenHeight = 0;
  std::vector<uint32_t> expected;
  ASSERT_TRUE(platform::ReadPng(golden.string(), goldenWidth, goldenHeight, expected, error))
      << golden.string() << ": " << error;
  ASSERT_EQ(goldenWidth, width);
  ASSERT_EQ(goldenHeight, height);
  int wrong = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    if (actual[i] != expected[i] && wrong++ < 5) {
      ADD_FAILURE() << "pixel " << i % width << "," << i / width << " is " << std::hex << actual[i]
                    << ", golden " << expected[i];
    }
  }
  if (wrong > 0) {
    const fs::path out = fs::path(PELMO_BUILD_DIR) / "golden-actual" / "map_picture.png";
    fs::create_directories(out.parent_path());
    platform::WritePng(out.string(), width, height, actual, error);
    ADD_FAILURE() << wrong << " pixels differ; drawn picture in " << out.string();
  }
}

// The colours come from the INI file's [Screen] and [DiskMap] keys, whatever they hold.
TEST_F(MapPictureTest, ColoursAreTheIniFilesOwn) {
  const struct {
    const char* What;
    const char* Ini;
  } cases[] = {
      {"defaults", ""},
      {"chosen",
       "[Screen]\nFontColor=14\nBgColor=0\n[DiskMap]\nNotInitializedColor=4\nOkColor=200\n"
       "BadColor=52\nEmptyColor=120\nBgColor=8\nInUse=30\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    LoadConfig(c.Ini);
    const ui::TConfig& config = *Config;
    const uint8_t roles[] = {config.FontColor,  config.BgColor,   config.NotInitializedColor,
                             config.OkColor,    config.BadColor,  config.EmptyColor,
                             config.MapBgColor, config.InUseColor};
    // Every role a pixel of its own, or a check below could pass on the wrong colour.
    for (size_t i = 0; i < std::size(roles); ++i) {
      for (size_t j = i + 1; j < std::size(roles); ++j) {
        ASSERT_NE(ui::PaletteColor(roles[i]), ui::PaletteColor(roles[j])) << i << " and " << j;
      }
    }
    const std::unique_ptr<TDiskMap> map = SampleMap();
    const TPicture picture = ui::DrawMapPicture(*map, config, Caption);
    // The caption's 36 characters folded at the map's 30: two rows, the width the map's.
    ASSERT_EQ(picture.Width, 16 + 480 + 16);
    ASSERT_EQ(picture.Height, kCaptionTop + 2 * 16 + 16);
    ASSERT_EQ(picture.Pixels.size(), static_cast<size_t>(picture.Width) * picture.Height);

    const uint32_t background = ui::PaletteColor(config.BgColor);
    // The margins, the space right of the map and between map, legend and caption.
    for (const auto& [x, y] : {std::pair{0, 0},
                               {picture.Width - 1, picture.Height - 1},
                               {kMapLeft + 480, kMapTop},
                               {kMapLeft, kMapTop + kGridHeight + 1},
                               {kMapLeft + 100, kMapTop + kGridHeight + 1},
                               {kMapLeft, kLegendTop + 16 + 8}}) {
      EXPECT_EQ(At(picture, x, y), background) << x << "," << y;
    }
    // The map's pixels at their place: a cell's rim, the cell of bad sector 9 (track 0,
    // position 8) and of empty sector 5, sector 400 (track 22, position 3), one never read.
    EXPECT_EQ(At(picture, kMapLeft, kMapTop), ui::PaletteColor(config.MapBgColor));
    EXPECT_EQ(At(picture, kMapLeft + 5, kMapTop + 8 * 8 + 4), ui::PaletteColor(config.BadColor));
    EXPECT_EQ(At(picture, kMapLeft + 5, kMapTop + 4 * 8 + 4), ui::PaletteColor(config.EmptyColor));
    EXPECT_EQ(At(picture, kMapLeft + 1, kMapTop + 1), ui::PaletteColor(config.OkColor));
    EXPECT_EQ(At(picture, kMapLeft + 22 * 12 + 5, kMapTop + 3 * 8 + 4),
              ui::PaletteColor(config.BadColor));
    EXPECT_EQ(At(picture, kMapLeft + 39 * 12 + 5, kMapTop + 17 * 8 + 4),
              ui::PaletteColor(config.NotInitializedColor));
    for (int y = 0; y < kGridHeight; ++y) {
      ASSERT_TRUE(std::equal(map->PixelRow(static_cast<uint16_t>(y)),
                             map->PixelRow(static_cast<uint16_t>(y)) + 480,
                             picture.Pixels.begin() + (kMapTop + y) * picture.Width + kMapLeft))
          << "map row " << y;
    }
    // Each swatch, a 16 x 16 square, left of its name: swatch, 8 pixels, name, 16 pixels.
    const struct {
      const char* Name;
      int Left;
      uint8_t Colour;
    } swatches[] = {
        {"not read", kMapLeft, config.NotInitializedColor},
        {"good", kMapLeft + 24 + 8 * 16 + 16, config.OkColor},
        {"empty", kMapLeft + 2 * 40 + 12 * 16, config.EmptyColor},
        {"bad", kMapLeft + 3 * 40 + 17 * 16, config.BadColor},
    };
    for (const auto& s : swatches) {
      SCOPED_TRACE(s.Name);
      for (int y = kLegendTop; y < kLegendTop + 16; ++y) {
        for (int x = s.Left; x < s.Left + 16; ++x) {
          ASSERT_EQ(At(picture, x, y), ui::PaletteColor(s.Colour)) << x << "," << y;
        }
        EXPECT_EQ(At(picture, s.Left - 1, y), background);
        EXPECT_EQ(At(picture, s.Left + 16, y), background);
      }
    }
  }
}

// Text is the font's glyphs, each bit a 2 x 2 block in FontColor (set) or BgColor (clear),
// inverse characters with their bits turned over; each line a row of 16 pixels.
TEST_F(MapPictureTest, CaptionIsWrittenInTheAtariFont) {
  LoadConfig("");
  const std::unique_ptr<TDiskMap> map = SampleMap();
  const std::vector<std::string> lines = {"Sector 9", "", "\xC2\xE1\xE4 7"};  // inverse "Bad"
  const TPicture picture = ui::DrawMapPicture(*map, *Config, lines);
  ASSERT_EQ(picture.Width, 16 + 480 + 16);
  // The first line is the title above the map, the others the caption below the legend.
  ASSERT_EQ(picture.Height, CaptionTop(1) + 2 * 16 + 16);
  const std::span<const uint8_t> font = platform::FindResource("FONTS");
  const uint32_t fore = ui::PaletteColor(Config->FontColor);
  const uint32_t back = ui::PaletteColor(Config->BgColor);
  for (size_t row = 0; row < lines.size(); ++row) {
    // The blank middle line gives a row of spaces' worth of background.
    const std::string& line = row == 1 ? std::string(8, ' ') : lines[row];
    for (size_t i = 0; i < line.size(); ++i) {
      const uint8_t code = ui::AtasciiToScreenCode[static_cast<uint8_t>(line[i])];
      for (int l = 0; l < 16; ++l) {
        for (int b = 0; b < 16; ++b) {
          const bool bit = ((font[8U * (code & 0x7F) + l / 2] >> (7 - b / 2)) & 1) != 0;
          const bool set = bit != ((code & 0x80) != 0);
          const int x = 16 + 16 * static_cast<int>(i) + b;
          const int y = row == 0 ? 16 + l : CaptionTop(1) + 16 * static_cast<int>(row - 1) + l;
          ASSERT_EQ(At(picture, x, y), set ? fore : back)
              << "line " << row << " character " << i << " at " << x << "," << y;
        }
      }
    }
  }
  // No caption: the picture ends a margin below the legend; an empty title is none.
  const TPicture bare = ui::DrawMapPicture(*map, *Config, {});
  EXPECT_EQ(bare.Width, 16 + 480 + 16);
  EXPECT_EQ(bare.Height, LegendTop(0) + 16 + 16);
  const TPicture untitled = ui::DrawMapPicture(*map, *Config, {"", "Sector 9"});
  EXPECT_EQ(untitled.Height, CaptionTop(0) + 16 + 16);
  EXPECT_TRUE(std::equal(bare.Pixels.begin(), bare.Pixels.end(), untitled.Pixels.begin()));
}

// Every picture of a format is as wide as the map, however long its title and caption; the
// track numbers stand under every 5th track's column (every 10th of a disk of two sides).
TEST_F(MapPictureTest, TitleAndTrackNumbersKeepTheWidth) {
  LoadConfig("");
  const std::unique_ptr<TDiskMap> map = SampleMap();
  const TPicture shortOne = ui::DrawMapPicture(*map, *Config, {"a.atr", "720 sectors"});
  const TPicture longOne = ui::DrawMapPicture(
      *map, *Config, {std::string(70, 'T') + " title", std::string(100, 'c') + " caption"});
  EXPECT_EQ(shortOne.Width, 16 + 480 + 16);
  EXPECT_EQ(longOne.Width, shortOne.Width);
  EXPECT_GT(longOne.Height, shortOne.Height);
  const uint32_t fore = ui::PaletteColor(Config->FontColor);
  // Text pixels in the 16 x 16 cell around a column's centre x of the numbers' row.
  const auto inked = [&](const TPicture& picture, int axisTop, int x) {
    int count = 0;
    for (int y = axisTop; y < axisTop + 16; ++y) {
      for (int dx = -8; dx < 8; ++dx) count += At(picture, x + dx, y) == fore ? 1 : 0;
    }
    return count;
  };
  const int axis = MapTop(1) + kGridHeight + 4;
  for (int track = 0; track < 40; ++track) {
    const int centre = kMapLeft + track * 12 + 6;
    if (track % 5 == 0) {
      EXPECT_GT(inked(shortOne, axis, centre), 0) << "track " << track;
    } else if (track % 5 == 2) {
      EXPECT_EQ(inked(shortOne, axis, centre), 0) << "track " << track;
    }
  }
  const auto twoSides = std::make_unique<TDiskMap>(&Field, 18, 40, nullptr, 2);
  const TPicture both = ui::DrawMapPicture(*twoSides, *Config, {"q.atr"});
  for (const int track : {0, 10, 20, 30}) {
    EXPECT_GT(inked(both, axis, kMapLeft + track * 6 + 3), 0) << "side 1, track " << track;
    EXPECT_GT(inked(both, axis, kMapLeft + (40 + track) * 6 + 3), 0) << "side 2, track " << track;
  }
  EXPECT_EQ(inked(both, axis, kMapLeft + 5 * 6 + 3), 0);
}

// Sectors recovered on a later pass keep their cells' shade ([MapShades] RecoveredColor) in the
// picture, and the legend names it on a row of its own under the others: the caption moves
// down by that row, the width stays the map's, and everything else is the plain picture's.
TEST_F(MapPictureTest, RecoveredSectorsHaveTheirShadeAndALegendEntry) {
  LoadConfig("[MapShades]\nRecoveredColor=50\n");
  ASSERT_EQ(Config->RecoveredColor, 50);
  const std::unique_ptr<TDiskMap> plainMap = SampleMap();
  const TPicture plain = ui::DrawMapPicture(*plainMap, *Config, Caption);
  const std::unique_ptr<TDiskMap> map = SampleMap();
  map->MarkRecovered(12);  // good
  map->MarkRecovered(5);   // empty
  const TPicture picture = ui::DrawMapPicture(*map, *Config, Caption);
  constexpr int kRow = 16 + 8;  // a legend row and the gap above it
  ASSERT_EQ(picture.Width, plain.Width);
  ASSERT_EQ(picture.Height, plain.Height + kRow);

  const uint32_t shade = ui::PaletteColor(50);
  const uint32_t fore = ui::PaletteColor(Config->FontColor);
  const uint32_t back = ui::PaletteColor(Config->BgColor);
  ASSERT_NE(shade, ui::PaletteColor(Config->OkColor));
  ASSERT_NE(shade, back);
  // The shaded cells (sector 12: track 0, position 11; sector 5: position 4), their neighbours
  // as they were.
  EXPECT_EQ(At(picture, kMapLeft + 5, kMapTop + 11 * 8 + 4), shade);
  EXPECT_EQ(At(picture, kMapLeft + 5, kMapTop + 4 * 8 + 4), shade);
  EXPECT_EQ(At(picture, kMapLeft + 5, kMapTop + 12 * 8 + 4), ui::PaletteColor(Config->OkColor));
  int differ = 0;
  for (int y = 0; y < kLegendTop + 16; ++y) {
    for (int x = 0; x < picture.Width; ++x) differ += At(picture, x, y) != At(plain, x, y);
  }
  EXPECT_EQ(differ, 2 * 10 * 6) << "only the two cells' 10 x 6 pixels change above the legend";

  // The second row: the swatch at the margin, then "recovered later" in the font.
  const int top = kLegendTop + kRow;
  for (int y = top; y < top + 16; ++y) {
    for (int x = kMapLeft; x < kMapLeft + 16; ++x)
      ASSERT_EQ(At(picture, x, y), shade) << x << "," << y;
  }
  const std::span<const uint8_t> font = platform::FindResource("FONTS");
  const std::string name = "recovered later";
  for (size_t i = 0; i < name.size(); ++i) {
    const uint8_t code = ui::AtasciiToScreenCode[static_cast<uint8_t>(name[i])];
    for (int l = 0; l < 16; ++l) {
      for (int b = 0; b < 16; ++b) {
        const bool set = ((font[8U * code + l / 2] >> (7 - b / 2)) & 1) != 0;
        const int x = kMapLeft + 16 + 8 + 16 * static_cast<int>(i) + b;
        ASSERT_EQ(At(picture, x, top + l), set ? fore : back) << name[i] << " at " << x;
      }
    }
  }
  // The caption: the plain picture's rows, one legend row lower.
  for (int y = kCaptionTop; y < plain.Height; ++y) {
    ASSERT_TRUE(std::equal(plain.Pixels.begin() + y * plain.Width,
                           plain.Pixels.begin() + (y + 1) * plain.Width,
                           picture.Pixels.begin() + (y + kRow) * picture.Width))
        << "caption row " << y;
  }
}

// The cells of copy protection in [MapShades] ProtectedColor, whatever their state, and the
// legend's second row naming them.
TEST_F(MapPictureTest, ProtectedSectorsHaveTheirColourAndALegendEntry) {
  LoadConfig("[MapShades]\nProtectedColor=40\n");
  const std::unique_ptr<TDiskMap> plainMap = SampleMap();
  const TPicture plain = ui::DrawMapPicture(*plainMap, *Config, Caption);
  const std::unique_ptr<TDiskMap> map = SampleMap();
  map->MarkProtected(12);
  const TPicture picture = ui::DrawMapPicture(*map, *Config, Caption);
  constexpr int kRow = 16 + 8;
  ASSERT_EQ(picture.Width, plain.Width);
  ASSERT_EQ(picture.Height, plain.Height + kRow);
  const uint32_t colour = ui::PaletteColor(40);
  EXPECT_EQ(At(picture, kMapLeft + 5, kMapTop + 11 * 8 + 4), colour);
  EXPECT_EQ(At(plain, kMapLeft + 5, kMapTop + 11 * 8 + 4), ui::PaletteColor(Config->OkColor));
  for (int y = kLegendTop + kRow; y < kLegendTop + kRow + 16; ++y) {
    for (int x = kMapLeft; x < kMapLeft + 16; ++x)
      ASSERT_EQ(At(picture, x, y), colour) << x << "," << y;
  }
}

TEST_F(MapPictureTest, MapOfAFormatItCannotDrawGivesNoPicture) {
  LoadConfig("");
  for (const auto& [perTrack, tracks] : {std::pair<uint8_t, uint8_t>{16, 40}, {18, 80}, {0, 0}}) {
    SCOPED_TRACE(std::to_string(perTrack) + " x " + std::to_string(tracks));
    const TDiskMap map(&Field, perTrack, tracks);
    const TPicture picture = ui::DrawMapPicture(map, *Config, Caption);
    EXPECT_EQ(picture.Width, 0);
    EXPECT_EQ(picture.Height, 0);
    EXPECT_TRUE(picture.Pixels.empty());
  }
}

}  // namespace
