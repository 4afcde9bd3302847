#pragma once
// Pictures as PNG files, over libpng: the screen's pixels (B, G, R, A bytes in memory, alpha 255,
// rows top first, no padding; see Canvas.h) to an 8-bit RGB file and any PNG back to them.
// Errors are one-line reasons, without the file's name; nothing here throws.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace platform {

// The largest picture either way, in pixels: 64 MiB in memory.
constexpr size_t kMaxPngPixels = size_t{1} << 24;

// Writes width x height pixels to path as an 8-bit RGB PNG (alpha bytes are not written: the
// file is opaque), replacing the file whole through ReplaceFile. False with a reason when the
// sizes do not match pixels, the picture is empty or larger than MaxPngPixels, the encoding
// fails, or the file cannot be written; a file at path is then left as it was.
bool WritePng(const std::string& path, int width, int height, std::span<const uint32_t> pixels,
              std::string& error);

// The checks of WritePng, then the pixels as B, G, R bytes (alpha dropped) in bgr. False with
// WritePng's reason.
bool OpaqueBgr(int width, int height, std::span<const uint32_t> pixels, std::vector<uint8_t>& bgr,
               std::string& error);

// Reads the regular file at path, a PNG of any colour type and depth, into width x height pixels
// of the screen's format (8 bits a channel, alpha as the file has it, 255 without). False with a
// reason for a missing or unreadable file, one that is not a PNG, a truncated or damaged one, or
// one of more than MaxPngPixels; width and height are then 0 and pixels empty.
bool ReadPng(const std::string& path, int& width, int& height, std::vector<uint32_t>& pixels,
             std::string& error);

}  // namespace platform
