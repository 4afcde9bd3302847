#pragma once
// The drawn character set of resources/font.txt: a line "0xNN name" per glyph, in code order
// 0x00..0x7F, each followed by 8 rows of 8 pixels ('#' set, '.' clear); ';' lines and empty
// lines are ignored. Shared by the generators of the font and of the start-up pictures.
#include <cstdint>
#include <cstdio>
#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace tools {

constexpr int kGlyphCount = 128;

struct TFontError {
  int Line;
  std::string Reason;
};

// "0xNN" at the start of a header line; empty when the line is no header.
inline std::optional<int> HeaderCode(const std::string& line) {
  if (line.size() < 4 || line[0] != '0' || (line[1] != 'x' && line[1] != 'X')) return {};
  int code = 0;
  for (size_t i = 2; i < 4; ++i) {
    const char c = line[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return {};
    }
    code = code * 16 + digit;
  }
  if (line.size() > 4 && line[4] != ' ' && line[4] != '\t') return {};
  return code;
}

inline std::string Trimmed(std::string line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.pop_back();
  }
  return line;
}

// Parses the whole source into 1024 bytes (byte 8 * g + l is line l of glyph g, bit 7
// leftmost); throws TFontError with the line of the first fault.
inline std::vector<uint8_t> ParseFont(std::istream& in) {
  std::vector<uint8_t> blob;
  blob.reserve(kGlyphCount * 8);
  int expected = 0;  // code of the next glyph
  int rowsLeft = 0;  // rows still due for the current glyph
  int headerLine = 0;
  std::string raw;
  int lineNo = 0;
  while (std::getline(in, raw)) {
    ++lineNo;
    const std::string line = Trimmed(raw);
    if (rowsLeft > 0) {
      if (line.size() != 8) {
        char text[48];
        std::snprintf(text, sizeof text, "row %d of glyph 0x%02X", 9 - rowsLeft, expected - 1);
        throw TFontError{
            lineNo, std::string(text) + " must be 8 pixels of '.' or '#', got \"" + line + "\""};
      }
      uint8_t bits = 0;
      for (const char c : line) {
        if (c != '.' && c != '#') {
          throw TFontError{
              lineNo, std::string("pixel '") + c + "' is neither '.' nor '#' in \"" + line + "\""};
        }
        bits = static_cast<uint8_t>(bits << 1 | (c == '#' ? 1 : 0));
      }
      blob.push_back(bits);
      --rowsLeft;
      continue;
    }
    if (line.empty() || line[0] == ';') continue;
    const std::optional<int> code = HeaderCode(line);
    if (!code) {
      throw TFontError{lineNo, "expected a glyph header \"0xNN name\", got \"" + line + "\""};
    }
    if (expected >= kGlyphCount) {
      throw TFontError{lineNo, "more than 128 glyphs"};
    }
    if (*code != expected) {
      char text[64];
      std::snprintf(text, sizeof text, "glyph 0x%02X where 0x%02X was due", *code, expected);
      throw TFontError{lineNo, text};
    }
    headerLine = lineNo;
    rowsLeft = 8;
    ++expected;
  }
  if (rowsLeft > 0) {
    char text[64];
    std::snprintf(text, sizeof text, "glyph 0x%02X has only %d of 8 rows", expected - 1,
                  8 - rowsLeft);
    throw TFontError{headerLine, text};
  }
  if (expected != kGlyphCount) {
    char text[64];
    std::snprintf(text, sizeof text, "only %d of 128 glyphs (0x%02X is missing)", expected,
                  expected);
    throw TFontError{lineNo, text};
  }
  return blob;
}

}  // namespace tools
