// The window's result screen after a rescue: the directory above the map, a page a key, a
// damaged file in the map's bad colour, and everything gone again after the last key.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/ScreenEvents.h"
#include "archive/Contents.h"
#include "archive/SectorStates.h"
#include "platform/Png.h"
#include "tests/support/TempDir.h"
#include "ui/AtariPalette.h"
#include "ui/AtariScreen.h"
#include "ui/Config.h"
#include "ui/DiskMap.h"

namespace {

constexpr uint8_t kFont = 0x0E;
constexpr uint8_t kBad = 0x34;

TEST(ResultScreen, ShowsTheDirectoryAPageAKeyDamagedInTheBadColour) {
  const testsupport::TTempDir dir("pelmo-result");
  ui::TConfig config((dir / "pelmo.ini").string());
  config.FontColor = kFont;
  config.BadColor = kBad;
  ui::TConfig* field = &config;
  ui::TAtariScreen screen(nullptr, &field);
  std::unique_ptr<ui::TDiskMap> slot;
  app::TScreenEvents events(screen, &field, slot);
  archive::TSectorStates states(720);
  events.ShowMap(states, sio::kSingleDensity);

  archive::TDiskContents contents;
  contents.Looked = true;
  contents.Dos = "Atari DOS 2.0S";
  contents.FreeKnown = true;
  contents.FreeSectors = 600;
  for (int i = 0; i < 12; ++i) {
    archive::TContentsEntry entry;
    entry.Path = "FILE" + std::to_string(i) + ".DAT";
    entry.Sectors = static_cast<uint32_t>(i + 1);
    if (i == 2 || i == 10) entry.Damage = "bad sector 45 (not read)";
    contents.Entries.push_back(entry);
  }
  std::vector<std::vector<ui::TAtariScreen::TColouredRow>> shown;
  std::vector<bool> legend;
  events.ShowResult(
      [&] {
        shown.push_back(screen.ColouredRows);
        legend.push_back(slot != nullptr && slot->LegendShown() && slot->Visible);
        if (shown.size() == 1) {
          // The damaged file's glyphs are drawn in the bad colour on the screen's background.
          screen.Compose();
          bool badPixel = false;
          for (int x = 0; x < ui::TAtariScreen::kImageWidth; ++x) {
            badPixel =
                badPixel || screen.Pixels()[(16 * 3 + 4) * ui::TAtariScreen::kImageWidth + x] ==
                                ui::PaletteColor(kBad);
          }
          EXPECT_TRUE(badPixel);
        }
        return uint8_t{' '};
      },
      contents);

  // 12 entries, 9 a page under the head line: two pages, one key each.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(legend, (std::vector<bool>{true, true}));
  // The band, then the rows of the map and its legend blanked beside them, then the row that
  // names F3.
  ASSERT_EQ(shown[0].size(), 23u);
  EXPECT_EQ(shown[0][0].Row, 0);
  EXPECT_EQ(shown[0][12].Text, "");
  EXPECT_EQ(shown[0][22].Row, 22);
  EXPECT_EQ(shown[0][22].Text, "F3: the text behind the map");
  EXPECT_EQ(shown[0][0].Text, "Atari DOS 2.0S, 12 files, 600 free 1/2");
  EXPECT_EQ(shown[0][1].Text, "FILE0.DAT                   1 intact");
  EXPECT_EQ(shown[0][3].Text, "FILE2.DAT                   3 damaged");
  EXPECT_EQ(shown[0][3].Colour, kBad);
  EXPECT_EQ(shown[0][1].Colour, kFont);
  EXPECT_EQ(shown[1][0].Text, "Atari DOS 2.0S, 12 files, 600 free 2/2");
  EXPECT_EQ(shown[1][2].Text, "FILE10.DAT                 11 damaged");
  EXPECT_EQ(shown[1][4].Text, "");  // the band is covered whole
  EXPECT_TRUE(screen.ColouredRows.empty());
  EXPECT_FALSE(slot->Visible);
  EXPECT_FALSE(slot->LegendShown());
}

// The lines the rescue ends with (after its transfer ended) come first above the map, wrapped at
// the screen's width, the directory under them where the band holds both; the lines before the
// end do not.
TEST(ResultScreen, ShowsTheResultLinesAboveTheMap) {
  const testsupport::TTempDir dir("pelmo-result-lines");
  ui::TConfig config((dir / "pelmo.ini").string());
  ui::TConfig* field = &config;
  ui::TAtariScreen screen(nullptr, &field);
  std::unique_ptr<ui::TDiskMap> slot;
  app::TScreenEvents events(screen, &field, slot);
  archive::TSectorStates states(720);
  events.ShowMap(states, sio::kSingleDensity);
  events.Print("BadSector:400", true);
  events.End({});
  events.NewLine();
  const std::string path(50, 'p');
  events.Print("ATR " + path + " created sucesfully.", true);
  events.Print("1 bad sectors ", false);
  events.Print("detected.", true);

  archive::TDiskContents contents;
  contents.Looked = true;
  contents.Dos = "Atari DOS 2.0S";
  std::vector<std::vector<ui::TAtariScreen::TColouredRow>> shown;
  events.ShowResult(
      [&] {
        shown.push_back(screen.ColouredRows);
        return uint8_t{' '};
      },
      contents);
  ASSERT_EQ(shown.size(), 1u);
  const std::string line = "ATR " + path + " created sucesfully.";
  EXPECT_EQ(shown[0][0].Text, line.substr(0, 40));
  EXPECT_EQ(shown[0][1].Text, line.substr(40));
  EXPECT_EQ(shown[0][2].Text, "1 bad sectors detected.");
  EXPECT_EQ(shown[0][3].Text.rfind("Atari DOS 2.0S", 0), 0u) << shown[0][3].Text;
  EXPECT_EQ(shown[0][4].Text, "");

  // Lines that fill the band are a page of their own, the directory on the next.
  events.ShowMap(states, sio::kSingleDensity);
  events.End({});
  for (int i = 0; i < 10; ++i) events.Print("line " + std::to_string(i), true);
  shown.clear();
  events.ShowResult(
      [&] {
        shown.push_back(screen.ColouredRows);
        return uint8_t{' '};
      },
      contents);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0][9].Text, "line 9");
  EXPECT_EQ(shown[1][0].Text.rfind("Atari DOS 2.0S", 0), 0u) << shown[1][0].Text;
}

// What the lists of known dumps say, printed once the reading ended, is a result line above the
// map, on every page's first as the other result lines are.
TEST(ResultScreen, ShowsWhatTheListsSayAmongTheResultLines) {
  const testsupport::TTempDir dir("pelmo-result-verdict");
  ui::TConfig config((dir / "pelmo.ini").string());
  config.FontColor = kFont;
  ui::TConfig* field = &config;
  ui::TAtariScreen screen(nullptr, &field);
  std::unique_ptr<ui::TDiskMap> slot;
  app::TScreenEvents events(screen, &field, slot);
  archive::TSectorStates states(720);
  events.ShowMap(states, sio::kSingleDensity);
  events.End({});
  events.Print("ATR disk.atr created sucesfully.", true);
  events.Print("known dump: Zap (1983)(Ours)", true);
  std::vector<ui::TAtariScreen::TColouredRow> shown;
  events.ShowResult([&] {
    shown = screen.ColouredRows;
    return uint8_t{' '};
  });
  ASSERT_GE(shown.size(), 2u);
  EXPECT_EQ(shown[0].Text, "ATR disk.atr created sucesfully.");
  EXPECT_EQ(shown[1].Text, "known dump: Zap (1983)(Ours)");
  EXPECT_EQ(shown[1].Colour, kFont);
  EXPECT_TRUE(screen.ColouredRows.empty());
}

// A sector a later pass recovered: the window's map shows its cell in the recovered shade as
// soon as the rescue says so, and the picture drawn from that map has it too.
TEST(ResultScreen, ARecoveredSectorIsShadedOnTheScreenAndInThePicture) {
  const testsupport::TTempDir dir("pelmo-result-recovered");
  ui::TConfig config((dir / "pelmo.ini").string());
  config.RecoveredColor = 0x52;
  ui::TConfig* field = &config;
  ui::TAtariScreen screen(nullptr, &field);
  std::unique_ptr<ui::TDiskMap> slot;
  app::TScreenEvents events(screen, &field, slot);
  archive::TSectorStates states(720);
  events.ShowMap(states, sio::kSingleDensity);
  states.Set(99, archive::sect_ok_status);
  states.Set(100, archive::sect_ok_status);
  events.RecoveredLater(100);
  ASSERT_NE(slot, nullptr);
  // Sector 100: track 5, position 9; sector 99 above it.
  const auto onScreen = [&](uint16_t n) {
    const int x = 16 * slot->Left + 12 * ((n - 1) / 18) + 5;
    const int y = 16 * slot->Top + 8 * ((n - 1) % 18) + 4;
    return screen.Pixels()[static_cast<size_t>(y) * ui::TAtariScreen::kImageWidth + x];
  };
  EXPECT_EQ(onScreen(100), ui::PaletteColor(0x52));
  EXPECT_EQ(onScreen(99), ui::PaletteColor(config.OkColor));
  EXPECT_EQ(states.Count(archive::sect_ok_status), 2);

  const std::string picture = (dir / "disk.png").string();
  std::string error;
  ASSERT_TRUE(events.WritePicture(picture, {"disk.atr"}, error)) << error;
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;
  ASSERT_TRUE(platform::ReadPng(picture, width, height, pixels, error)) << error;
  // The map a margin and the title's row (and half a gap) down.
  const int x = 16 + 12 * 5 + 5;
  const int y = 16 + 16 + 8 + 8 * 9 + 4;
  EXPECT_EQ(pixels[static_cast<size_t>(y) * width + x], ui::PaletteColor(0x52));
}

}  // namespace
