#include "platform/Png.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "tests/support/TempDir.h"
#include "ui/AtariPalette.h"

namespace {

namespace fs = std::filesystem;

// The screen's pixel of B, G, R, A bytes as they lie in memory.
uint32_t Pixel(uint8_t b, uint8_t g, uint8_t r, uint8_t a = 255) {
  const uint8_t bytes[4] = {b, g, r, a};
  uint32_t pixel = 0;
  std::memcpy(&pixel, bytes, sizeof pixel);
  return pixel;
}

std::vector<uint8_t> FileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The CRC of a PNG chunk (ISO 3309, as zlib computes it), bit by bit.
uint32_t Crc32(const uint8_t* data, size_t size) {
  uint32_t crc = 0xFFFFFFFFU;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
  }
  return ~crc;
}

void PutBigEndian(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

void SetFileBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

class PngTest : public ::testing::Test {
 protected:
  // 7 x 5 (an odd width: rows are not a multiple of four bytes) of Atari colours, no two
  // neighbours alike, so that a swapped channel, a wrong row stride or a mirrored row shows.
  void SetUp() override {
    for (int i = 0; i < kWidth * kHeight; ++i) {
      Picture.push_back(ui::PaletteColor(static_cast<uint8_t>(37 * i + 5)));
    }
  }

  std::string PathOf(const std::string& name) const { return (Dir / name).string(); }

  // Reads path, expecting a failure with a one-line reason and nothing handed back.
  void ExpectUnreadable(const std::string& path) {
    int width = 99;
    int height = 99;
    std::vector<uint32_t> pixels(3, 1);
    std::string error;
    EXPECT_FALSE(platform::ReadPng(path, width, height, pixels, error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(width, 0);
    EXPECT_EQ(height, 0);
    EXPECT_TRUE(pixels.empty());
  }

  static constexpr int kWidth = 7;
  static constexpr int kHeight = 5;
  testsupport::TTempDir Dir{"pelmo-png"};
  std::vector<uint32_t> Picture;
};

TEST_F(PngTest, WrittenPictureReadsBackPixelForPixel) {
  const std::string path = PathOf("map.png");
  std::string error;
  ASSERT_TRUE(platform::WritePng(path, kWidth, kHeight, Picture, error)) << error;
  EXPECT_TRUE(error.empty());

  const std::vector<uint8_t> bytes = FileBytes(path);
  ASSERT_GT(bytes.size(), 26U);
  EXPECT_EQ(std::memcmp(bytes.data(), "\x89PNG\r\n\x1a\n", 8), 0);
  EXPECT_EQ(bytes[24], 8) << "bit depth";
  EXPECT_EQ(bytes[25], PNG_COLOR_TYPE_RGB) << "colour type";

  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;
  ASSERT_TRUE(platform::ReadPng(path, width, height, pixels, error)) << error;
  EXPECT_EQ(width, kWidth);
  EXPECT_EQ(height, kHeight);
  EXPECT_EQ(pixels, Picture);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(Dir.Path()), fs::directory_iterator()), 1);
}

// A write that fails says why and leaves the file there as it was.
TEST_F(PngTest, FailedWriteLeavesTheOldFileWhole) {
  const std::string path = PathOf("map.png");
  std::string error;
  ASSERT_TRUE(platform::WritePng(path, kWidth, kHeight, Picture, error)) << error;
  const std::vector<uint8_t> before = FileBytes(path);
  fs::create_directory(Dir / "folder.png");

  struct TCase {
    const char* What;
    std::string Path;
    int Width;
    int Height;
    size_t Pixels;
  };
  const TCase cases[] = {
      {"fewer pixels than the sizes say", path, kWidth, kHeight, Picture.size() - 1},
      {"more pixels than the sizes say", path, kWidth - 1, kHeight, Picture.size()},
      {"no width", path, 0, kHeight, 0},
      {"a negative height", path, kWidth, -kHeight, Picture.size()},
      {"a folder there", PathOf("folder.png"), kWidth, kHeight, Picture.size()},
      {"a missing folder", PathOf("none/map.png"), kWidth, kHeight, Picture.size()},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    error.clear();
    EXPECT_FALSE(
        platform::WritePng(c.Path, c.Width, c.Height, std::span(Picture).first(c.Pixels), error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(FileBytes(path), before);
  }
  EXPECT_FALSE(fs::exists(Dir / "none"));
  EXPECT_TRUE(fs::is_empty(Dir / "folder.png"));
}

TEST_F(PngTest, DamagedOrMissingFileGivesReasonNotPicture) {
  const std::string good = PathOf("good.png");
  std::string error;
  ASSERT_TRUE(platform::WritePng(good, kWidth, kHeight, Picture, error)) << error;
  const std::vector<uint8_t> bytes = FileBytes(good);

  struct TCase {
    const char* Name;
    std::vector<uint8_t> Bytes;
  };
  std::vector<uint8_t> flipped = bytes;
  // A header that claims a picture of a million by a million pixels (4 TB in memory), with the
  // chunk's checksum made to match: refused before anything is allocated for it.
  std::vector<uint8_t> huge = bytes;
  PutBigEndian(huge, 16, 1000000);
  PutBigEndian(huge, 20, 1000000);
  PutBigEndian(huge, 29, Crc32(&huge[12], 17));
  flipped[bytes.size() / 2] ^= 0xFF;  // inside the image data: its checksum fails
  const TCase cases[] = {
      {"empty.png", {}},
      {"garbage.png", std::vector<uint8_t>(300, 0xA5)},
      {"signature.png", std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8)},
      {"header.png", std::vector<uint8_t>(bytes.begin(), bytes.begin() + 33)},
      {"half.png", std::vector<uint8_t>(bytes.begin(), bytes.begin() + bytes.size() / 2)},
      {"flipped.png", flipped},
      {"huge.png", huge},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    SetFileBytes(Dir / c.Name, c.Bytes);
    ExpectUnreadable(PathOf(c.Name));
  }
  {
    SCOPED_TRACE("missing");
    ExpectUnreadable(PathOf("missing.png"));
  }
  {
    SCOPED_TRACE("a folder");
    ExpectUnreadable(Dir.string());
  }
}

// Files of other kinds than WritePng makes, written here through libpng's own writer: each reads
// into the screen's format.
TEST_F(PngTest, ReadsPaletteGreyAlphaAndSixteenBitFiles) {
  struct TCase {
    const char* Name;
    png_uint_32 Format;
    std::vector<uint8_t> Data;      // 2 x 1 pixels in Format
    std::vector<uint8_t> Colormap;  // RGB entries for a palette file
    uint32_t Left;
    uint32_t Right;
  };
  const TCase cases[] = {
      {"palette",
       PNG_FORMAT_RGB_COLORMAP,
       {1, 0},
       {10, 20, 30, 200, 150, 100},
       Pixel(100, 150, 200),
       Pixel(30, 20, 10)},
      {"grey", PNG_FORMAT_GRAY, {0, 170}, {}, Pixel(0, 0, 0), Pixel(170, 170, 170)},
      {"rgba",
       PNG_FORMAT_RGBA,
       {1, 2, 3, 255, 250, 251, 252, 128},
       {},
       Pixel(3, 2, 1),
       Pixel(252, 251, 250, 128)},
      // 16-bit linear white and black: the ends of the scale come through exactly.
      {"sixteen",
       PNG_FORMAT_LINEAR_RGB,
       {255, 255, 255, 255, 255, 255, 0, 0, 0, 0, 0, 0},
       {},
       Pixel(255, 255, 255),
       Pixel(0, 0, 0)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = 2;
    image.height = 1;
    image.format = c.Format;
    image.colormap_entries = static_cast<png_uint_32>(c.Colormap.size() / 3);
    const std::string path = PathOf(std::string(c.Name) + ".png");
    ASSERT_NE(png_image_write_to_file(&image, path.c_str(), 0, c.Data.data(), 0,
                                      c.Colormap.empty() ? nullptr : c.Colormap.data()),
              0)
        << image.message;

    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;
    std::string error;
    ASSERT_TRUE(platform::ReadPng(path, width, height, pixels, error)) << error;
    EXPECT_EQ(width, 2);
    EXPECT_EQ(height, 1);
    EXPECT_EQ(pixels, (std::vector<uint32_t>{c.Left, c.Right}));
  }
}

}  // namespace
