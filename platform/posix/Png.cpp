#include "platform/Png.h"

#include <png.h>

#include <cstring>
#include <utility>

#include "platform/Files.h"

namespace platform {
namespace {

// MaxPngPixels of RGBA stored without compression are 64 MiB and a little; twice that leaves
// room for whatever chunks a file carries besides.
constexpr size_t kMaxPngFileBytes = size_t{128} << 20;

// libpng's state of one picture, freed however the reading or writing ends.
class TPngImage {
 public:
  TPngImage() {
    std::memset(&Image, 0, sizeof Image);
    Image.version = PNG_IMAGE_VERSION;
  }
  ~TPngImage() { png_image_free(&Image); }
  TPngImage(const TPngImage&) = delete;
  TPngImage& operator=(const TPngImage&) = delete;

  // libpng's own message, or a stand-in when it left none.
  std::string Message() const {
    const std::string text(Image.message, strnlen(Image.message, sizeof Image.message));
    return text.empty() ? std::string("libpng gave no reason") : text;
  }

  png_image Image;
};

}  // namespace

bool WritePng(const std::string& path, int width, int height, std::span<const uint32_t> pixels,
              std::string& error) {
  error.clear();
  // The screen's B, G, R, A bytes less alpha are what an opaque RGB file holds, in libpng's BGR.
  std::vector<uint8_t> bgr;
  if (!OpaqueBgr(width, height, pixels, bgr, error)) return false;

  TPngImage png;
  png.Image.width = static_cast<png_uint_32>(width);
  png.Image.height = static_cast<png_uint_32>(height);
  png.Image.format = PNG_FORMAT_BGR;
  std::vector<uint8_t> file(PNG_IMAGE_PNG_SIZE_MAX(png.Image));
  png_alloc_size_t size = file.size();
  if (png_image_write_to_memory(&png.Image, file.data(), &size, 0, bgr.data(), 0, nullptr) == 0) {
    error = "PNG encoding failed: " + png.Message();
    return false;
  }
  file.resize(size);
  return ReplaceFile(path, file, error);
}

bool ReadPng(const std::string& path, int& width, int& height, std::vector<uint32_t>& pixels,
             std::string& error) {
  width = 0;
  height = 0;
  pixels.clear();
  error.clear();

  std::vector<uint8_t> file;
  const TReadResult read = ReadRegularFile(path, kMaxPngFileBytes, file, error);
  if (read != read_ok) {
    if (error.empty()) error = "no file there";
    return false;
  }
  if (file.empty()) {
    error = "the file is empty";
    return false;
  }

  TPngImage png;
  if (png_image_begin_read_from_memory(&png.Image, file.data(), file.size()) == 0) {
    error = "not a PNG picture: " + png.Message();
    return false;
  }
  const size_t count = static_cast<size_t>(png.Image.width) * png.Image.height;
  if (count > kMaxPngPixels) {
    error = "a PNG picture of " + std::to_string(png.Image.width) + " x " +
            std::to_string(png.Image.height) + " pixels is too large to be read";
    return false;
  }
  png.Image.format = PNG_FORMAT_BGRA;
  std::vector<uint32_t> decoded(count);
  if (png_image_finish_read(&png.Image, nullptr, decoded.data(), 0, nullptr) == 0) {
    error = "damaged PNG picture: " + png.Message();
    return false;
  }
  width = static_cast<int>(png.Image.width);
  height = static_cast<int>(png.Image.height);
  pixels = std::move(decoded);
  return true;
}

}  // namespace platform
