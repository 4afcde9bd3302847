// Composed screens compared with golden images in tests/golden/, pixel by decoded pixel.
//
// After a deliberate change of the font, the pictures or the composition, regenerate them with
//   PELMO_UPDATE_GOLDEN=1 BUILD/tests/screen_golden_test
// (BUILD is the build tree) and review the new PNGs in the diff; never edit them by hand.
// A mismatch leaves the composed image in BUILD/golden-actual/ for comparison.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QImage>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <span>
#include <string>

#include "platform/Resources.h"
#include "tests/support/TempDir.h"
#include "ui/AtariScreen.h"
#include "ui/Config.h"
#include "ui/DiskMap.h"

namespace {

namespace fs = std::filesystem;
using ui::TAtariScreen;

bool Updating() {
  const char* value = std::getenv("PELMO_UPDATE_GOLDEN");
  return value != nullptr && std::string(value) == "1";
}

QImage ImageOf(const TAtariScreen& screen) {
  return QImage(reinterpret_cast<const uchar*>(screen.Pixels()), TAtariScreen::kImageWidth,
                TAtariScreen::kImageHeight, TAtariScreen::kImageWidth * 4, QImage::Format_RGB32)
      .copy();
}

class ScreenGoldenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config = std::make_unique<ui::TConfig>((Dir / "pelmo.ini").string());  // default colours
    Field = Config.get();
    Screen = std::make_unique<TAtariScreen>(nullptr, &Field);
    Screen->Clear();
    Screen->ClearOverlay();
  }
  void TearDown() override {
    Screen.reset();
    Config.reset();
  }

  // Compares the screen's image with tests/golden/NAME.png (or writes it when updating).
  void ExpectGolden(const std::string& name) {
    const uint32_t* pixels = Screen->Pixels();
    for (int i = 0; i < TAtariScreen::kImageWidth * TAtariScreen::kImageHeight; ++i) {
      ASSERT_EQ(pixels[i] >> 24, 0xFFu) << "every pixel is opaque, pixel " << i;
    }
    const fs::path golden = fs::path(PELMO_SOURCE_DIR) / "tests" / "golden" / (name + ".png");
    const QImage actual = ImageOf(*Screen);
    if (Updating()) {
      fs::create_directories(golden.parent_path());
      ASSERT_TRUE(actual.save(QString::fromStdString(golden.string()), "PNG"));
      std::cout << "wrote " << golden.string() << "\n";
      return;
    }
    const QImage loaded(QString::fromStdString(golden.string()));
    ASSERT_FALSE(loaded.isNull()) << "cannot read " << golden.string();
    const QImage expected = loaded.convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(expected.width(), TAtariScreen::kImageWidth);
    ASSERT_EQ(expected.height(), TAtariScreen::kImageHeight);
    int wrong = 0;
    for (int y = 0; y < expected.height(); ++y) {
      const auto* row = reinterpret_cast<const uint32_t*>(expected.constScanLine(y));
      for (int x = 0; x < expected.width(); ++x) {
        const uint32_t got = pixels[y * TAtariScreen::kImageWidth + x];
        if (got != row[x] && wrong++ < 5) {
          ADD_FAILURE() << name << ": pixel " << x << "," << y << " is " << std::hex << got
                        << ", golden " << row[x];
        }
      }
    }
    if (wrong > 0) {
      const fs::path out = fs::path(PELMO_BUILD_DIR) / "golden-actual" / (name + ".png");
      fs::create_directories(out.parent_path());
      actual.save(QString::fromStdString(out.string()), "PNG");
      ADD_FAILURE() << name << ": " << wrong << " pixels differ; composed image in "
                    << out.string();
    }
  }

  // The start-up step: every pixel of a picture on image rows 126..269.
  void DrawSplash(const char* resource) {
    const std::span<const uint8_t> picture = platform::FindResource(resource);
    for (uint16_t x = 0; x < 640; ++x) {
      for (uint16_t y = 0; y < 144; ++y) {
        Screen->PutPixel(x, static_cast<uint16_t>(126 + y), picture[144 * x + y]);
      }
    }
  }

  testsupport::TTempDir Dir{"pelmo-golden"};
  std::unique_ptr<ui::TConfig> Config;
  ui::TConfig* Field = nullptr;
  std::unique_ptr<TAtariScreen> Screen;
};

TEST_F(ScreenGoldenTest, TextWithEveryGlyph) {
  Screen->Print("Pelmo v.1.0.0.0", true);
  Screen->Print("Press \xB1 to read the disk in D1:,", true);
  Screen->Print("\xC5\xCE\xD4\xC5\xD2 to rescan, \xC5\xD3\xC3 twice to quit.", true);
  Screen->NewLine();
  for (int code = 0; code < 256; ++code) {
    Screen->CursorX = static_cast<uint8_t>(4 + code % 32);
    Screen->CursorY = static_cast<uint8_t>(8 + code / 32);
    Screen->PutCode(static_cast<uint8_t>(code), false);
  }
  Screen->PrintAt("Drive D1: SD 40 tracks, 18 sectors", 2, 23, true);
  Screen->Compose();
  ExpectGolden("screen_text");
}

TEST_F(ScreenGoldenTest, RescueWithOverlayAndMap) {
  Screen->SetBottomLine(20);
  for (int i = 1; i <= 24; ++i) Screen->Print("Reading sector " + std::to_string(i), true);
  Screen->PrintAt("Sector 24 of 720", 2, 21, true);
  Screen->OverlayWindow = {4, 1, 35, 8};
  for (int i = 0; i < 256; ++i) {
    Screen->OverlayBuffer[40 * (1 + i / 32) + 4 + i % 32] = static_cast<uint8_t>(i);
  }
  Screen->OverlayShown = true;
  ui::TDiskMap map(&Field, 18, 40);
  for (uint16_t n = 1; n <= 24; ++n) map.SetStatus(n, archive::sect_ok_status);
  map.SetStatus(5, archive::sect_empty_status);
  map.SetStatus(9, archive::sect_bad_status);
  map.SetStatus(25, archive::sect_inuse_status);
  map.Visible = true;
  Screen->DiskMap = &map;
  Screen->Compose();
  Screen->DiskMap = nullptr;
  ExpectGolden("screen_rescue");
}

TEST_F(ScreenGoldenTest, StartUpPictures) {
  Screen->Compose();
  DrawSplash("SPLASH1");
  ExpectGolden("screen_splash1");
  DrawSplash("SPLASH2");
  ExpectGolden("screen_splash2");
}

}  // namespace

int main(int argc, char** argv) {
  // Also when run by hand or by the test discovery: no display is needed.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
