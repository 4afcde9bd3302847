// pelmo_mkfont FONT_TXT OUT: turns the drawn character set (resources/font.txt) into the
// 1025-byte "FONTS" blob: 128 glyphs of 8 bytes in code order, bit 7 the leftmost pixel,
// then the end-of-line byte 0x9B. Any malformed line stops it with file:line and a reason.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tools/FontSource.h"
#include "tools/WriteBlob.h"

namespace {

constexpr uint8_t kEndOfLine = 0x9B;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: pelmo_mkfont FONT_TXT OUT\n";
    return 2;
  }
  const std::string source = argv[1];
  std::ifstream in(source);
  if (!in) {
    std::cerr << source << ": cannot open\n";
    return 1;
  }
  std::vector<uint8_t> blob;
  try {
    blob = tools::ParseFont(in);
    blob.push_back(kEndOfLine);
  } catch (const tools::TFontError& error) {
    std::cerr << source << ":" << error.Line << ": " << error.Reason << "\n";
    return 1;
  }
  return WriteBlob(argv[2], blob);
}
