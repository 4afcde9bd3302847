#include "ui/AtariScreen.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "platform/Canvas.h"
#include "platform/Errors.h"
#include "platform/Resources.h"
#include "ui/AtariPalette.h"
#include "ui/Config.h"
#include "ui/DiskMap.h"

namespace {

namespace fs = std::filesystem;
using ui::TAtariScreen;

// Colours unlike the defaults, each with a pixel of its own.
constexpr uint8_t kText = 0x0E;
constexpr uint8_t kBack = 0x00;
constexpr uint8_t kOverlayText = 0x36;
constexpr uint8_t kOverlayBack = 0x84;

fs::path MakeTempDir(const char* stem) {
  std::string pattern = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

class AtariScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Dir = MakeTempDir("pelmo-screen");
    ASSERT_FALSE(Dir.empty());
    Config = std::make_unique<ui::TConfig>((Dir / "pelmo.ini").string());
    Config->FontColor = kText;
    Config->BgColor = kBack;
    Config->OverlayFontColor = kOverlayText;
    Config->OverlayBgColor = kOverlayBack;
    Field = Config.get();
    Screen = std::make_unique<TAtariScreen>(nullptr, Ref());
    Screen->Clear();
    Screen->ClearOverlay();
  }
  void TearDown() override {
    Screen.reset();
    Config.reset();
    fs::remove_all(Dir);
  }

  ui::TConfigRef Ref() const { return &Field; }

  // Every row r holds the code r + 1 in all its cells, so a moved row is known by its code.
  void MarkRows() {
    for (int r = 0; r < 24; ++r) {
      for (int c = 0; c < 40; ++c) Screen->ScreenBuffer[40 * r + c] = static_cast<uint8_t>(r + 1);
    }
  }

  uint8_t Cell(int c, int r) const { return Screen->ScreenBuffer[40 * r + c]; }
  uint32_t Pixel(int x, int y) const { return Screen->Pixels()[640 * y + x]; }

  // The 16 x 16 pixels a cell must show for a screen code in the given colours, worked out from
  // the "FONTS" bytes themselves.
  bool CellShows(int c, int r, uint8_t code, uint8_t fore, uint8_t back) const {
    const std::span<const uint8_t> font = platform::FindResource("FONTS");
    for (int y = 0; y < 16; ++y) {
      const uint8_t line = font[8 * (code & 0x7F) + y / 2];
      for (int x = 0; x < 16; ++x) {
        const bool set = (((line >> (7 - x / 2)) & 1) != 0) != ((code & 0x80) != 0);
        if (Pixel(16 * c + x, 16 * r + y) != ui::PaletteColor(set ? fore : back)) return false;
      }
    }
    return true;
  }

  fs::path Dir;
  std::unique_ptr<ui::TConfig> Config;
  ui::TConfig* Field = nullptr;
  std::unique_ptr<TAtariScreen> Screen;
};

// --- character conversion -------------------------------------------------------------------

TEST(AtasciiToScreenCode, FollowsTheAtariInternalOrder) {
  const std::vector<std::pair<uint8_t, uint8_t>> cases = {
      {0x00, 0x40}, {0x0D, 0x4D}, {0x1F, 0x5F},                // graphics characters
      {0x20, 0x00}, {0x30, 0x10}, {0x41, 0x21}, {0x5F, 0x3F},  // space .. underscore
      {0x60, 0x60}, {0x61, 0x61}, {0x7F, 0x7F},                // small letters and the rest
      {0x80, 0xC0}, {0x9B, 0xDB}, {0xA0, 0x80}, {0xC1, 0xA1}, {0xE1, 0xE1}, {0xFF, 0xFF},
  };
  for (const auto& [atascii, code] : cases) {
    EXPECT_EQ(ui::AtasciiToScreenCode[atascii], code) << "character 0x" << std::hex << +atascii;
  }
}

// --- creation -------------------------------------------------------------------------------

TEST_F(AtariScreenTest, CreationExpandsTheFontAndReadsTheColours) {
  TAtariScreen screen(nullptr, Ref());
  const std::span<const uint8_t> font = platform::FindResource("FONTS");
  ASSERT_EQ(font.size(), 1025u);
  for (int g = 0; g < 128; ++g) {
    for (int l = 0; l < 8; ++l) {
      ASSERT_EQ(screen.GlyphTable[l][g], font[8 * g + l]) << g << "/" << l;
      ASSERT_EQ(screen.GlyphTable[l][g + 128], static_cast<uint8_t>(~font[8 * g + l]));
    }
  }
  EXPECT_EQ(screen.TextColor, ui::AtariPalette[kText]);
  EXPECT_EQ(screen.BackColor, ui::AtariPalette[kBack]);
  EXPECT_EQ(screen.OverlayTextColor, ui::AtariPalette[kOverlayText]);
  EXPECT_EQ(screen.OverlayBackColor, ui::AtariPalette[kOverlayBack]);
  EXPECT_EQ(screen.CursorX, 1);
  EXPECT_EQ(screen.CursorY, 3);
  EXPECT_EQ(screen.BottomLine, 23);
  EXPECT_TRUE(screen.Dirty);
  EXPECT_FALSE(screen.OverlayShown);
  EXPECT_EQ(screen.DiskMap, nullptr);
  EXPECT_EQ(screen.OverlayWindow, (std::array<uint8_t, 4>{0, 0, 0, 0}));
}

TEST_F(AtariScreenTest, FontGlyphsThatTheScreenRelies) {
  const std::span<const uint8_t> font = platform::FindResource("FONTS");
  EXPECT_EQ(font[1024], 0x9B);
  for (int l = 0; l < 8; ++l) EXPECT_EQ(font[l], 0) << "glyph 0 is blank";
  int lit = 0;
  for (int l = 0; l < 8; ++l) lit += font[8 * 0x21 + l] != 0;
  EXPECT_GE(lit, 6) << "glyph 0x21 is a letter A";
  // No two of the 128 glyphs alike, so every code reads as itself.
  for (int a = 0; a < 128; ++a) {
    for (int b = a + 1; b < 128; ++b) {
      EXPECT_FALSE(std::equal(&font[8 * a], &font[8 * a + 8], &font[8 * b]))
          << "glyphs 0x" << std::hex << a << " and 0x" << b;
    }
  }
}

TEST_F(AtariScreenTest, MissingFontFailsCreation) {
  platform::HideResource("FONTS", true);
  EXPECT_THROW(TAtariScreen(nullptr, Ref()), platform::EResNotFound);
  platform::HideResource("FONTS", false);
}

TEST_F(AtariScreenTest, ColoursAreReadOnceAtCreation) {
  Config->FontColor = 0x46;
  Config->BgColor = 0x96;
  Screen->Print("A", false);
  Screen->Compose();
  EXPECT_TRUE(CellShows(2, 3, 0x21, kText, kBack));
}

// --- cursor, wrap and scrolling -------------------------------------------------------------

enum TWrite : uint8_t { write_print, write_print_at };

struct TWrapCase {
  const char* Name;
  uint8_t Bottom;
  uint8_t X, Y;  // cursor before
  TWrite How;
  std::string Text;
  bool NewLine;                                   // Print
  uint8_t AtX, AtY;                               // PrintAt
  bool Restore;                                   // PrintAt
  uint8_t ExpX, ExpY;                             // cursor after
  int Scrolls;                                    // rows the region moved up
  std::vector<std::tuple<int, int, char>> Cells;  // where the text's characters end up
};

std::vector<std::tuple<int, int, char>> Run(const std::string& text, int c, int r) {
  std::vector<std::tuple<int, int, char>> cells;
  for (const char ch : text) cells.emplace_back(c++, r, ch);
  return cells;
}

std::vector<std::tuple<int, int, char>> Join(std::vector<std::tuple<int, int, char>> a,
                                             const std::vector<std::tuple<int, int, char>>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::string Forty(40, 'x');
const std::string Alphabet40 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd";

const TWrapCase WrapCases[] = {
    {"forty from column 0 go to the next row", 23, 0, 5, write_print, Forty, false, 0, 0, false, 0,
     6, 0, Run(Forty, 0, 5)},
    {"forty on BottomLine scroll once", 23, 0, 23, write_print, Forty, false, 0, 0, false, 0, 23, 1,
     Run(Forty, 0, 22)},
    {"column 39 wraps at once",
     23,
     39,
     5,
     write_print,
     "A",
     false,
     0,
     0,
     false,
     0,
     6,
     0,
     {{39, 5, 'A'}}},
    {"wrap on BottomLine 20 scrolls above row 21",
     20,
     38,
     20,
     write_print,
     "ABC",
     false,
     0,
     0,
     false,
     1,
     20,
     1,
     {{38, 19, 'A'}, {39, 19, 'B'}, {0, 20, 'C'}}},
    {"line end on BottomLine", 20, 5, 20, write_print, "hi", true, 0, 0, false, 0, 20, 1,
     Run("hi", 5, 19)},
    {"line end mid screen", 23, 7, 4, write_print, "hi", true, 0, 0, false, 0, 5, 0,
     Run("hi", 7, 4)},
    {"39 then a line end", 23, 0, 5, write_print, std::string(39, 'y'), true, 0, 0, false, 0, 6, 0,
     Run(std::string(39, 'y'), 0, 5)},
    {"forty then a line end leave a blank row", 23, 0, 5, write_print, Forty, true, 0, 0, false, 0,
     7, 0, Run(Forty, 0, 5)},
    {"81 across the bottom rows", 23, 0, 22, write_print, Alphabet40 + Alphabet40 + "!", false, 0,
     0, false, 1, 23, 1,
     Join(Join(Run(Alphabet40, 0, 21), Run(Alphabet40, 0, 22)), {{0, 23, '!'}})},
    {"PrintAt restores after a wrap", 23, 3, 7, write_print_at, "0123456789", false, 35, 10, true,
     3, 7, 0, Join(Run("01234", 35, 10), Run("56789", 0, 11))},
    {"PrintAt below BottomLine continues on BottomLine", 20, 3, 7, write_print_at, "0123456789",
     false, 35, 22, true, 3, 7, 1, Join(Run("01234", 35, 22), Run("56789", 0, 20))},
    {"PrintAt on the last cell of BottomLine restores",
     23,
     9,
     9,
     write_print_at,
     "Z",
     false,
     39,
     23,
     true,
     9,
     9,
     1,
     {{39, 22, 'Z'}}},
    {"PrintAt without restore leaves the cursor after it", 23, 3, 7, write_print_at, "abc", false,
     10, 23, false, 13, 23, 0, Run("abc", 10, 23)},
};

TEST_F(AtariScreenTest, WrapAndScrollTable) {
  for (const TWrapCase& t : WrapCases) {
    SCOPED_TRACE(t.Name);
    MarkRows();
    Screen->SetBottomLine(t.Bottom);
    Screen->CursorX = t.X;
    Screen->CursorY = t.Y;
    if (t.How == write_print) {
      Screen->Print(t.Text, t.NewLine);
    } else {
      Screen->PrintAt(t.Text, t.AtX, t.AtY, t.Restore);
    }
    EXPECT_EQ(Screen->CursorX, t.ExpX);
    EXPECT_EQ(Screen->CursorY, t.ExpY);

    std::array<int, 960> expected{};
    for (int r = 0; r < 24; ++r) {
      for (int c = 0; c < 40; ++c) {
        int code = r + 1;  // rows below BottomLine stay
        if (r <= t.Bottom) code = r + t.Scrolls <= t.Bottom ? r + t.Scrolls + 1 : 0;
        expected[40 * r + c] = code;
      }
    }
    for (const auto& [c, r, ch] : t.Cells) {
      expected[40 * r + c] = ui::AtasciiToScreenCode[static_cast<uint8_t>(ch)];
    }
    int wrong = 0;
    for (int i = 0; i < 960; ++i) {
      if (Screen->ScreenBuffer[i] != expected[i] && wrong++ < 5) {
        ADD_FAILURE() << "cell " << i % 40 << "," << i / 40 << " holds " << +Screen->ScreenBuffer[i]
                      << ", expected " << expected[i];
      }
    }
    Screen->Clear();
  }
}

TEST_F(AtariScreenTest, LinesAfterClearStartAtColumnTwoThenZero) {
  Screen->Print("a", true);
  Screen->Print("b", true);
  EXPECT_EQ(Cell(2, 3), 0x61);
  EXPECT_EQ(Cell(0, 4), 0x62);
  EXPECT_EQ(Screen->CursorX, 0);
  EXPECT_EQ(Screen->CursorY, 5);
}

TEST_F(AtariScreenTest, PutCharAndPutCode) {
  Screen->PutChar(13, true);  // not interpreted
  EXPECT_EQ(Cell(2, 3), 0x4D);
  EXPECT_EQ(Screen->CursorX, 3);
  Screen->PutChar(0xC1, true);
  EXPECT_EQ(Cell(3, 3), 0xA1);
  Screen->PutChar('Q', false);
  EXPECT_EQ(Cell(4, 3), 0x31);
  EXPECT_EQ(Screen->CursorX, 4);
  Screen->PutCode(0xFE, true);  // codes go in as they are
  EXPECT_EQ(Cell(4, 3), 0xFE);
  EXPECT_EQ(Screen->CursorX, 5);
}

TEST_F(AtariScreenTest, WhatSetsDirty) {
  const std::vector<std::pair<const char*, std::function<void(TAtariScreen&)>>> cases = {
      {"Print", [](TAtariScreen& s) { s.Print("x", false); }},
      {"NewLine that scrolls",
       [](TAtariScreen& s) {
         s.CursorY = 23;
         s.NewLine();
       }},
      {"PrintAt", [](TAtariScreen& s) { s.PrintAt("x", 0, 23, true); }},
      {"PutCode without advance", [](TAtariScreen& s) { s.PutCode(1, false); }},
      {"MarkDirty", [](TAtariScreen& s) { s.MarkDirty(); }},
      {"a blank written after Clear",
       [](TAtariScreen& s) {
         s.Clear();
         s.Dirty = false;
         s.PutCode(0, false);
       }},
  };
  for (const auto& [name, action] : cases) {
    Screen->Dirty = false;
    action(*Screen);
    EXPECT_TRUE(Screen->Dirty) << name;
  }
  const std::vector<std::pair<const char*, std::function<void(TAtariScreen&)>>> quiet = {
      {"Clear", [](TAtariScreen& s) { s.Clear(); }},
      {"ClearOverlay", [](TAtariScreen& s) { s.ClearOverlay(); }},
      {"NewLine without a scroll", [](TAtariScreen& s) { s.NewLine(); }},
      {"PutPixel", [](TAtariScreen& s) { s.PutPixel(639, 383, 0x44); }},
      {"Compose", [](TAtariScreen& s) { s.Compose(); }},
      {"PrintAt of the text the cells already hold",
       [](TAtariScreen& s) {
         s.PrintAt("D1:SD u", 2, 23, true);
         s.Dirty = false;
         s.PrintAt("D1:SD u", 2, 23, true);
       }},
      {"a scroll of a blank region",
       [](TAtariScreen& s) {
         s.Clear();
         s.PutCode(0, false);
         s.Dirty = false;
         s.ScrollUp();
       }},
  };
  for (const auto& [name, action] : quiet) {
    Screen->Dirty = false;
    action(*Screen);
    EXPECT_FALSE(Screen->Dirty) << name;
  }
}

TEST_F(AtariScreenTest, ClearRestoresTheWholeScreenRegion) {
  MarkRows();
  Screen->SetBottomLine(20);
  Screen->OverlayBuffer.fill(7);
  Screen->Clear();
  EXPECT_EQ(Screen->BottomLine, 23);
  EXPECT_EQ(Screen->CursorX, 2);
  EXPECT_EQ(Screen->CursorY, 3);
  EXPECT_TRUE(std::all_of(Screen->ScreenBuffer.begin(), Screen->ScreenBuffer.end(),
                          [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(Screen->OverlayBuffer[959], 7) << "Clear leaves the overlay";
  Screen->ClearOverlay();
  EXPECT_TRUE(std::all_of(Screen->OverlayBuffer.begin(), Screen->OverlayBuffer.end(),
                          [](uint8_t b) { return b == 0; }));
}

// --- composition ----------------------------------------------------------------------------

TEST_F(AtariScreenTest, ComposeDrawsGlyphsAsTwoByTwoBlocks) {
  Screen->PrintAt("Z", 39, 23, true);  // scrolls: Z ends on row 22
  Screen->PrintAt(
      "A\xC1"
      "b\x0D",
      0, 0, false);
  Screen->Compose();
  EXPECT_TRUE(CellShows(0, 0, 0x21, kText, kBack));
  EXPECT_TRUE(CellShows(1, 0, 0xA1, kText, kBack)) << "bit 7 draws the inverse";
  EXPECT_TRUE(CellShows(2, 0, 0x62, kText, kBack));
  EXPECT_TRUE(CellShows(3, 0, 0x4D, kText, kBack));
  EXPECT_TRUE(CellShows(39, 22, 0x3A, kText, kBack));
  EXPECT_TRUE(CellShows(39, 23, 0x00, kText, kBack));
  EXPECT_TRUE(CellShows(0, 1, 0x00, kText, kBack));
}

struct TOverlayCase {
  const char* Name;
  bool Shown;
  std::array<uint8_t, 4> Window;
  std::vector<std::pair<int, int>> Inside;  // a few cells that show the overlay
  std::vector<std::pair<int, int>> Outside;
};

TEST_F(AtariScreenTest, OverlayWindowTable) {
  const TOverlayCase cases[] = {
      {"hidden", false, {0, 0, 39, 23}, {}, {{0, 0}, {20, 12}, {39, 23}}},
      {"window 0,0,0,0 shows cell 0,0", true, {0, 0, 0, 0}, {{0, 0}}, {{1, 0}, {0, 1}, {1, 1}}},
      {"inclusive corners",
       true,
       {2, 3, 33, 10},
       {{2, 3}, {33, 3}, {2, 10}, {33, 10}, {17, 6}},
       {{1, 3}, {34, 3}, {2, 2}, {2, 11}, {34, 11}}},
      {"whole screen", true, {0, 0, 39, 23}, {{0, 0}, {39, 23}, {20, 12}}, {}},
  };
  Screen->ScreenBuffer.fill(0x62);   // b
  Screen->OverlayBuffer.fill(0x21);  // raw byte 0x21 shows an A
  for (const TOverlayCase& t : cases) {
    SCOPED_TRACE(t.Name);
    Screen->OverlayShown = t.Shown;
    Screen->OverlayWindow = t.Window;
    Screen->Compose();
    for (const auto& [c, r] : t.Inside) {
      EXPECT_TRUE(CellShows(c, r, 0x21, kOverlayText, kOverlayBack)) << c << "," << r;
    }
    for (const auto& [c, r] : t.Outside) {
      EXPECT_TRUE(CellShows(c, r, 0x62, kText, kBack)) << c << "," << r;
    }
  }
}

class AtariScreenMapTest : public AtariScreenTest {
 protected:
  void SetUp() override {
    AtariScreenTest::SetUp();
    Map = std::make_unique<ui::TDiskMap>(Ref(), 18, 40);
    ASSERT_EQ(Map->Width, 480);
    ASSERT_EQ(Map->LastY, 159);
    // Each picture pixel tells where it came from.
    for (int y = 0; y <= Map->LastY; ++y) {
      for (int x = 0; x < Map->Width; ++x) {
        Map->Pixels[static_cast<size_t>(Map->Width) * y + x] = MapPixel(x, y);
      }
    }
    Screen->ScreenBuffer.fill(0x21);
    Screen->DiskMap = Map.get();
  }
  static uint32_t MapPixel(int x, int y) { return 0xFF000000u | x << 8 | y; }

  std::unique_ptr<ui::TDiskMap> Map;
};

TEST_F(AtariScreenMapTest, VisibleMapCoversItsCells) {
  Map->Visible = true;
  Screen->OverlayShown = true;
  Screen->OverlayWindow = {0, 9, 39, 20};  // the map lies over the overlay too
  Screen->OverlayBuffer.fill(0x22);
  Screen->Compose();
  int wrong = 0;
  for (int y = 160; y <= 319; ++y) {
    for (int x = 80; x <= 559; ++x) {
      if (Pixel(x, y) != MapPixel(x - 80, y - 160) && wrong++ < 5) {
        ADD_FAILURE() << "image pixel " << x << "," << y;
      }
    }
  }
  for (const int r : {10, 15, 19}) {
    for (const int c : {0, 4, 35, 39}) {
      EXPECT_TRUE(CellShows(c, r, 0x22, kOverlayText, kOverlayBack)) << c << "," << r;
    }
  }
  EXPECT_TRUE(CellShows(5, 9, 0x22, kOverlayText, kOverlayBack));
  EXPECT_TRUE(CellShows(34, 20, 0x22, kOverlayText, kOverlayBack));
  EXPECT_TRUE(CellShows(5, 21, 0x21, kText, kBack));
}

TEST_F(AtariScreenMapTest, HiddenOrEmptyMapDrawsNothing) {
  TAtariScreen plain(nullptr, Ref());
  plain.ScreenBuffer.fill(0x21);
  plain.Compose();
  const std::vector<uint32_t> expected(plain.Pixels(), plain.Pixels() + 640 * 384);

  Map->Visible = false;
  Screen->Compose();
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), Screen->Pixels())) << "hidden map";

  ui::TDiskMap refused(Ref(), 17, 40);  // format not mapped: no picture
  ASSERT_EQ(refused.SectorCount, 0);
  refused.Visible = true;
  Screen->DiskMap = &refused;
  Screen->Compose();
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), Screen->Pixels())) << "empty map";
}

// --- repaint --------------------------------------------------------------------------------

class TCountingCanvas final : public platform::TCanvas {
 public:
  void DrawImage(int x, int y, const uint32_t* pixels, int width, int height) override {
    ++Draws;
    Last = {x, y, width, height};
    Source = pixels;
    Corner = pixels[0];
  }
  int Draws = 0;
  std::array<int, 4> Last{};
  const uint32_t* Source = nullptr;
  uint32_t Corner = 0;  // pixel 0,0 as drawn
};

TEST_F(AtariScreenTest, RenderComposesWhenDirtyAndRedrawsEveryTwentyFifthCall) {
  TCountingCanvas canvas;
  const uint32_t marker = ui::PaletteColor(0x46);
  ASSERT_NE(marker, ui::PaletteColor(kBack));

  Screen->Render(canvas, false);  // dirty since creation
  ASSERT_EQ(canvas.Draws, 1);
  EXPECT_EQ(canvas.Last, (std::array<int, 4>{16, 16, 640, 384}));
  EXPECT_EQ(canvas.Source, Screen->Pixels());
  EXPECT_FALSE(Screen->Dirty);
  EXPECT_EQ(canvas.Corner, ui::PaletteColor(kBack));

  // A pixel set from outside survives every redraw that does not compose.
  Screen->PutPixel(0, 0, 0x46);
  for (int round = 1; round <= 3; ++round) {
    for (int i = 1; i <= 24; ++i) Screen->Render(canvas, false);
    EXPECT_EQ(canvas.Draws, round) << "no draw on calls 1..24 of round " << round;
    Screen->Render(canvas, false);
    EXPECT_EQ(canvas.Draws, round + 1) << "the 25th call draws";
    EXPECT_EQ(canvas.Corner, marker) << "without composing";
    EXPECT_EQ(Screen->TickCount, 0);
  }

  Screen->Render(canvas, true);  // force composes
  EXPECT_EQ(canvas.Draws, 5);
  EXPECT_EQ(canvas.Corner, ui::PaletteColor(kBack));

  Screen->PutPixel(0, 0, 0x46);
  for (int i = 1; i <= 10; ++i) Screen->Render(canvas, false);
  Screen->Print("x", false);  // dirty: the next call composes at once
  Screen->Render(canvas, false);
  EXPECT_EQ(canvas.Draws, 6);
  EXPECT_EQ(canvas.Corner, ui::PaletteColor(kBack));
  for (int i = 1; i <= 24; ++i) Screen->Render(canvas, false);
  EXPECT_EQ(canvas.Draws, 6) << "the count starts again at a composing draw";
  Screen->Render(canvas, false);
  EXPECT_EQ(canvas.Draws, 7);
}

TEST_F(AtariScreenTest, BlitAndPutPixelDrawSplashPixelsAsTheyAre) {
  TCountingCanvas canvas;
  Screen->Render(canvas, false);
  const std::span<const uint8_t> splash = platform::FindResource("SPLASH1");
  for (int x = 0; x < 16; ++x) {
    for (int y = 0; y < 144; ++y) {
      Screen->PutPixel(static_cast<uint16_t>(x), static_cast<uint16_t>(126 + y),
                       splash[144 * x + y]);
    }
  }
  Screen->Blit(canvas);
  EXPECT_EQ(canvas.Draws, 2);
  EXPECT_FALSE(Screen->Dirty);
  for (int x = 0; x < 16; ++x) {
    for (int y = 0; y < 144; ++y) {
      ASSERT_EQ(Pixel(x, 126 + y), ui::PaletteColor(splash[144 * x + y])) << x << "," << y;
    }
  }
  EXPECT_EQ(Pixel(0, 125), ui::PaletteColor(kBack));
  EXPECT_EQ(Pixel(0, 270), ui::PaletteColor(kBack));
  EXPECT_EQ(Pixel(16, 126), ui::PaletteColor(kBack));
}

// --- the log --------------------------------------------------------------------------------

struct TLogCase {
  const char* Name;
  std::function<void(TAtariScreen&)> Write;
  std::vector<std::string> Lines;
};

TEST_F(AtariScreenTest, LogSinkTable) {
  const TLogCase cases[] = {
      {"one line", [](TAtariScreen& s) { s.Print("Hello", true); }, {"Hello"}},
      {"pieces of one line",
       [](TAtariScreen& s) {
         s.Print("a", false);
         s.Print("b", true);
       },
       {"ab"}},
      {"an unfinished line waits", [](TAtariScreen& s) { s.Print("wait", false); }, {}},
      {"a message longer than a row stays one line",
       [](TAtariScreen& s) {
         s.CursorX = 0;
         s.Print(Alphabet40 + "tail", true);
       },
       {Alphabet40 + "tail"}},
      {"forty and a line end give one line",
       [](TAtariScreen& s) {
         s.CursorX = 0;
         s.Print(Alphabet40, true);
         s.Print("next", true);
       },
       {Alphabet40, "next"}},
      {"an empty line", [](TAtariScreen& s) { s.NewLine(); }, {""}},
      {"PrintAt is not logged, also when it wraps",
       [](TAtariScreen& s) {
         s.Print("ab", false);
         s.PrintAt("status", 2, 23, true);
         s.PrintAt("0123456789", 35, 10, true);
         s.Print("c", true);
       },
       {"abc"}},
      {"control characters are left out",
       [](TAtariScreen& s) {
         s.Print("yes", false);
         s.PutChar(13, true);
         s.PutChar(0x9B, true);
         s.NewLine();
       },
       {"yes"}},
      {"inverse characters appear plain",
       [](TAtariScreen& s) { s.Print("\xC5sc", true); },
       {"Esc"}},
      {"a character not advanced is replaced by the next",
       [](TAtariScreen& s) {
         s.PutChar('x', false);
         s.PutChar('y', true);
         s.PutChar('z', false);
         s.NewLine();
       },
       {"yz"}},
      {"Clear hands over an unfinished line",
       [](TAtariScreen& s) {
         s.Print("prompt", false);
         s.Clear();
         s.Clear();
       },
       {"prompt"}},
  };
  for (const TLogCase& t : cases) {
    SCOPED_TRACE(t.Name);
    std::vector<std::string> lines;
    TAtariScreen screen(nullptr, Ref());
    screen.SetLogSink([&lines](const std::string& line) { lines.push_back(line); });
    screen.Clear();
    t.Write(screen);
    EXPECT_EQ(lines, t.Lines);
  }
}

TEST_F(AtariScreenTest, NoSinkNoLog) {
  Screen->Print("nobody listens", true);  // must not fail without a sink
  std::vector<std::string> lines;
  Screen->SetLogSink([&lines](const std::string& line) { lines.push_back(line); });
  Screen->Print("now", true);
  EXPECT_EQ(lines, std::vector<std::string>{"now"});
}

// --- the generators of the font and the pictures --------------------------------------------

// Runs a generator of the build; returns its exit status and what it wrote on stderr.
std::pair<int, std::string> RunTool(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  return {::pclose(pipe), output};
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at == std::string::npos) return "(pattern not found: " + from + ")";
  return text.replace(at, from.size(), to);
}

class GeneratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Dir = MakeTempDir("pelmo-gen");
    ASSERT_FALSE(Dir.empty());
    Font = ReadText(fs::path(PELMO_SOURCE_DIR) / "resources" / "font.txt");
    ASSERT_FALSE(Font.empty());
  }
  void TearDown() override { fs::remove_all(Dir); }

  std::pair<int, std::string> MakeFont(const std::string& source) {
    WriteText(Dir / "font.txt", source);
    return RunTool(std::string(PELMO_BUILD_DIR) + "/tools/pelmo_mkfont " +
                   (Dir / "font.txt").string() + " " + (Dir / "fonts.bin").string());
  }

  std::pair<int, std::string> MakeSplash(const std::string& source, const char* which) {
    WriteText(Dir / "font.txt", Font);
    WriteText(Dir / "splash.txt", source);
    return RunTool(std::string(PELMO_BUILD_DIR) + "/tools/pelmo_mksplash " +
                   (Dir / "splash.txt").string() + " " + which + " " +
                   (Dir / "splash.bin").string());
  }

  fs::path Dir;
  std::string Font;
};

TEST_F(GeneratorTest, FontSourceMakesTheResource) {
  const auto [status, output] = MakeFont(Font);
  ASSERT_EQ(status, 0) << output;
  const std::string blob = ReadText(Dir / "fonts.bin");
  const std::span<const uint8_t> resource = platform::FindResource("FONTS");
  ASSERT_EQ(blob.size(), resource.size());
  EXPECT_TRUE(
      std::equal(resource.begin(), resource.end(), reinterpret_cast<const uint8_t*>(blob.data())));
}

TEST_F(GeneratorTest, MalformedFontSourceIsRejectedWithItsLine) {
  const size_t glyph1 = Font.find("\n0x01 ") + 1;
  ASSERT_NE(glyph1, std::string::npos);
  const int line1 = static_cast<int>(std::count(Font.begin(), Font.begin() + glyph1, '\n')) + 1;
  const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
      {"bad pixel", Replace(Font, "0x01 exclamation mark\n...##...", "0x01 x\n...#o..."),
       ":" + std::to_string(line1 + 1) + ": pixel 'o'"},
      {"short row", Replace(Font, "0x01 exclamation mark\n...##...", "0x01 x\n...##.."),
       "row 1 of glyph 0x01 must be 8 pixels"},
      {"glyph out of order", Replace(Font, "0x01 exclamation", "0x02 exclamation"),
       "glyph 0x02 where 0x01 was due"},
      {"missing glyphs", Font.substr(0, Font.find("\n0x7F ") + 1), "only 127 of 128 glyphs"},
      {"a glyph cut short", Font.substr(0, Font.find("\n0x7F ") + 28),
       "glyph 0x7F has only 2 of 8 rows"},
      {"stray text", Replace(Font, "0x01 exclamation", "one exclamation"),
       "expected a glyph header"},
      {"too many glyphs", Font + "0x80 extra\n", "more than 128 glyphs"},
  };
  for (const auto& [name, source, message] : cases) {
    SCOPED_TRACE(name);
    const auto [status, output] = MakeFont(source);
    EXPECT_NE(status, 0);
    EXPECT_NE(output.find(message), std::string::npos) << output;
  }
}

TEST_F(GeneratorTest, SplashPicturesAreGreyAndColourOfOneDesign) {
  const std::span<const uint8_t> grey = platform::FindResource("SPLASH1");
  const std::span<const uint8_t> colour = platform::FindResource("SPLASH2");
  ASSERT_EQ(grey.size(), 92160u);
  ASSERT_EQ(colour.size(), 92160u);
  EXPECT_TRUE(std::all_of(grey.begin(), grey.end(), [](uint8_t c) { return c < 16; }));
  EXPECT_GT(std::count_if(colour.begin(), colour.end(), [](uint8_t c) { return c >= 16; }), 5000);
  EXPECT_EQ(grey[0], 14);
  EXPECT_EQ(colour[144 * 639 + 143], 14);
  for (size_t i = 0; i < grey.size(); ++i) {
    ASSERT_EQ(grey[i] == 14, colour[i] == 14) << "pixel " << i / 144 << "," << i % 144;
  }
  EXPECT_GT(std::count(grey.begin(), grey.end(), 14), 30000) << "mostly background";
}

TEST_F(GeneratorTest, SplashDescriptionIsPaintedAndCheckedByLine) {
  const std::string good =
      "font font.txt\npaint red 4 0x34\nrect red 10 20 12 21\ntext red 0 136 1 \"A\"\n";
  {
    const auto [status, output] = MakeSplash(good, "2");
    ASSERT_EQ(status, 0) << output;
    const std::string data = ReadText(Dir / "splash.bin");
    ASSERT_EQ(data.size(), 92160u);
    EXPECT_EQ(static_cast<uint8_t>(data[144 * 10 + 20]), 0x34);
    EXPECT_EQ(static_cast<uint8_t>(data[144 * 12 + 21]), 0x34);
    EXPECT_EQ(static_cast<uint8_t>(data[144 * 13 + 21]), 14);
    EXPECT_EQ(static_cast<uint8_t>(data[144 * 10 + 22]), 14);
    const std::span<const uint8_t> font = platform::FindResource("FONTS");
    for (int l = 0; l < 8; ++l) {
      for (int b = 0; b < 8; ++b) {
        const bool set = ((font[8 * 0x21 + l] >> (7 - b)) & 1) != 0;
        EXPECT_EQ(static_cast<uint8_t>(data[144 * b + 136 + l]), set ? 0x34 : 14);
      }
    }
  }
  {
    const auto [status, output] = MakeSplash(good, "1");
    ASSERT_EQ(status, 0) << output;
    EXPECT_EQ(static_cast<uint8_t>(ReadText(Dir / "splash.bin")[144 * 10 + 20]), 4);
  }
  const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
      {"unknown paint", "paint red 4 0x34\nrect blue 0 0 1 1\n", ":2: no paint named \"blue\""},
      {"grey that is no grey", "paint red 0x34 0x34\n", ":1: grey 0x34 lies outside 0..15"},
      {"outside the picture", "paint red 4 0x34\nrect red 0 0 640 1\n", ":2: x 640 lies outside"},
      {"text past the edge", "font font.txt\npaint red 4 4\ntext red 630 0 1 \"AB\"\n",
       ":3: text reaches outside"},
      {"text before a font", "paint red 4 4\ntext red 0 0 1 \"A\"\n", ":2: text before any font"},
      {"unknown command", "\n; fine\ncircle red 1 1 1\n", ":3: unknown command \"circle\""},
      {"missing argument", "paint red 4\n", ":1: expected \"paint NAME GREY COLOUR\""},
      {"no number", "paint red four 4\n", ":1: grey \"four\" is no number"},
      {"open quote", "font font.txt\npaint red 4 4\ntext red 0 0 1 \"A\n", ":3: text without"},
  };
  for (const auto& [name, source, message] : cases) {
    SCOPED_TRACE(name);
    const auto [status, output] = MakeSplash(source, "1");
    EXPECT_NE(status, 0);
    EXPECT_NE(output.find(message), std::string::npos) << output;
  }
}

}  // namespace
