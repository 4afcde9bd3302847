// pelmo_mksplash SPLASH_TXT 1|2 OUT: paints a start-up picture from its description
// (resources/splash.txt): 640 x 144 Atari colour numbers on colour 14, written column after
// column (byte 144 * x + y). Every paint names a grey for picture 1 and a colour for picture 2,
// so both show the same design. A malformed line stops it with file:line and a reason.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "tools/FontSource.h"
#include "tools/WriteBlob.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 144;
constexpr uint8_t kBackground = 14;

struct TSplashError {
  int Line;
  std::string Reason;
};

struct TPaint {
  uint8_t Grey;
  uint8_t Colour;
};

class TPicture {
 public:
  explicit TPicture(int which)
      : Which(which), Pixels(static_cast<size_t>(kWidth) * kHeight, kBackground) {}

  void Set(int x, int y, const TPaint& paint) {
    Pixels[static_cast<size_t>(kHeight) * x + y] = Which == 1 ? paint.Grey : paint.Colour;
  }
  const std::vector<uint8_t>& Data() const { return Pixels; }

 private:
  int Which;
  std::vector<uint8_t> Pixels;
};

// Splits a line into words; a word in double quotes may hold spaces and \xNN escapes.
std::vector<std::string> Words(const std::string& line, int lineNo) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == ';') break;
    std::string word;
    if (c == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        if (line[i] == '"') {
          closed = true;
          ++i;
          break;
        }
        if (line[i] == '\\') {
          if (i + 3 >= line.size() || line[i + 1] != 'x' ||
              !std::isxdigit(static_cast<unsigned char>(line[i + 2])) ||
              !std::isxdigit(static_cast<unsigned char>(line[i + 3]))) {
            throw TSplashError{lineNo, "a backslash in a text must start \\xNN"};
          }
          word.push_back(static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16)));
          i += 4;
          continue;
        }
        word.push_back(line[i++]);
      }
      if (!closed) throw TSplashError{lineNo, "text without its closing quote"};
      words.push_back("\"" + word);  // the quote marks it as text
      continue;
    }
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
      word.push_back(line[i++]);
    }
    words.push_back(word);
  }
  return words;
}

class TPainter {
 public:
  TPainter(int which, std::filesystem::path folder) : Picture(which), Folder(std::move(folder)) {}

  void Run(std::istream& in) {
    std::string line;
    while (std::getline(in, line)) {
      ++LineNo;
      const std::vector<std::string> words = Words(line, LineNo);
      if (!words.empty()) Command(words);
    }
  }

  const TPicture& Result() const { return Picture; }

 private:
  [[noreturn]] void Fail(const std::string& reason) const { throw TSplashError{LineNo, reason}; }

  void Expect(const std::vector<std::string>& words, size_t count, const char* form) const {
    if (words.size() != count) Fail(std::string("expected \"") + form + "\"");
  }

  int Number(const std::string& word, int low, int high, const char* what) const {
    size_t used = 0;
    int value = 0;
    try {
      value = std::stoi(word, &used, 0);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used == 0 || used != word.size())
      Fail(std::string(what) + " \"" + word + "\" is no number");
    if (value < low || value > high) {
      Fail(std::string(what) + " " + word + " lies outside " + std::to_string(low) + ".." +
           std::to_string(high));
    }
    return value;
  }

  int X(const std::string& word) const { return Number(word, 0, kWidth - 1, "x"); }
  int Y(const std::string& word) const { return Number(word, 0, kHeight - 1, "y"); }

  const TPaint& Paint(const std::string& name) const {
    const auto found = Paints.find(name);
    if (found == Paints.end()) Fail("no paint named \"" + name + "\"");
    return found->second;
  }

  void Command(const std::vector<std::string>& w) {
    const std::string& verb = w[0];
    if (verb == "font") {
      Expect(w, 2, "font PATH");
      LoadFont(w[1]);
    } else if (verb == "paint") {
      Expect(w, 4, "paint NAME GREY COLOUR");
      const int grey = Number(w[2], 0, 15, "grey");
      const int colour = Number(w[3], 0, 255, "colour");
      Paints[w[1]] = TPaint{static_cast<uint8_t>(grey), static_cast<uint8_t>(colour)};
    } else if (verb == "rect") {
      Expect(w, 6, "rect PAINT X0 Y0 X1 Y1");
      Rect(Paint(w[1]), X(w[2]), Y(w[3]), X(w[4]), Y(w[5]));
    } else if (verb == "frame") {
      Expect(w, 7, "frame PAINT X0 Y0 X1 Y1 THICKNESS");
      const TPaint& paint = Paint(w[1]);
      const int x0 = X(w[2]);
      const int y0 = Y(w[3]);
      const int x1 = X(w[4]);
      const int y1 = Y(w[5]);
      const int t = Number(w[6], 1, kHeight, "thickness");
      Rect(paint, x0, y0, x1, std::min(y1, y0 + t - 1));
      Rect(paint, x0, std::max(y0, y1 - t + 1), x1, y1);
      Rect(paint, x0, y0, std::min(x1, x0 + t - 1), y1);
      Rect(paint, std::max(x0, x1 - t + 1), y0, x1, y1);
    } else if (verb == "disc") {
      Expect(w, 5, "disc PAINT CX CY RADIUS");
      const TPaint& paint = Paint(w[1]);
      const int cx = X(w[2]);
      const int cy = Y(w[3]);
      const int r = Number(w[4], 0, kHeight, "radius");
      if (cx - r < 0 || cx + r >= kWidth || cy - r < 0 || cy + r >= kHeight) {
        Fail("disc reaches outside the picture");
      }
      for (int x = cx - r; x <= cx + r; ++x) {
        for (int y = cy - r; y <= cy + r; ++y) {
          if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r + r) Picture.Set(x, y, paint);
        }
      }
    } else if (verb == "line") {
      Expect(w, 7, "line PAINT X0 Y0 X1 Y1 THICKNESS");
      Line(Paint(w[1]), X(w[2]), Y(w[3]), X(w[4]), Y(w[5]), Number(w[6], 1, kHeight, "thickness"));
    } else if (verb == "text") {
      Expect(w, 6, "text PAINT X Y SCALE \"TEXT\"");
      if (w[5].empty() || w[5][0] != '"') Fail("the text must stand in double quotes");
      Text(Paint(w[1]), X(w[2]), Y(w[3]), Number(w[4], 1, 16, "scale"), w[5].substr(1));
    } else {
      Fail("unknown command \"" + verb + "\"");
    }
  }

  void LoadFont(const std::string& name) {
    const std::filesystem::path path = Folder / name;
    std::ifstream in(path);
    if (!in) Fail("cannot open the font " + path.string());
    try {
      Glyphs = tools::ParseFont(in);
    } catch (const tools::TFontError& error) {
      Fail("font " + path.string() + ":" + std::to_string(error.Line) + ": " + error.Reason);
    }
  }

  void Rect(const TPaint& paint, int x0, int y0, int x1, int y1) {
    if (x0 > x1 || y0 > y1) Fail("a rectangle's first corner must be its top left");
    for (int x = x0; x <= x1; ++x) {
      for (int y = y0; y <= y1; ++y) Picture.Set(x, y, paint);
    }
  }

  // Every pixel whose centre lies within half the thickness of the segment.
  void Line(const TPaint& paint, int x0, int y0, int x1, int y1, int thickness) {
    const double half = thickness / 2.0;
    const double dx = x1 - x0;
    const double dy = y1 - y0;
    const double length2 = dx * dx + dy * dy;
    const int reach = static_cast<int>(std::ceil(half));
    for (int x = std::max(0, std::min(x0, x1) - reach);
         x <= std::min(kWidth - 1, std::max(x0, x1) + reach); ++x) {
      for (int y = std::max(0, std::min(y0, y1) - reach);
           y <= std::min(kHeight - 1, std::max(y0, y1) + reach); ++y) {
        double t = length2 == 0 ? 0 : ((x - x0) * dx + (y - y0) * dy) / length2;
        t = std::clamp(t, 0.0, 1.0);
        const double ex = x0 + t * dx - x;
        const double ey = y0 + t * dy - y;
        if (ex * ex + ey * ey <= half * half) Picture.Set(x, y, paint);
      }
    }
  }

  // Characters as on the screen: ATASCII through the screen-code order of the font, bit 7
  // inverse; each glyph pixel a scale x scale block, clear pixels left as they are.
  void Text(const TPaint& paint, int x, int y, int scale, const std::string& text) {
    if (Glyphs.empty()) Fail("text before any font line");
    const int right = x + static_cast<int>(text.size()) * 8 * scale - 1;
    const int bottom = y + 8 * scale - 1;
    if (right >= kWidth || bottom >= kHeight) Fail("text reaches outside the picture");
    for (size_t i = 0; i < text.size(); ++i) {
      const int c = static_cast<uint8_t>(text[i]);
      const int v = c & 0x7F;
      const int code = v < 0x20 ? v + 0x40 : v < 0x60 ? v - 0x20 : v;
      const bool inverse = (c & 0x80) != 0;
      for (int l = 0; l < 8; ++l) {
        const uint8_t bits = Glyphs[8U * code + l];
        for (int b = 0; b < 8; ++b) {
          if ((((bits >> (7 - b)) & 1) != 0) == inverse) continue;
          const int px = x + (static_cast<int>(i) * 8 + b) * scale;
          const int py = y + l * scale;
          for (int sx = 0; sx < scale; ++sx) {
            for (int sy = 0; sy < scale; ++sy) Picture.Set(px + sx, py + sy, paint);
          }
        }
      }
    }
  }

  TPicture Picture;
  std::filesystem::path Folder;
  std::map<std::string, TPaint> Paints;
  std::vector<uint8_t> Glyphs;
  int LineNo = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::string(argv[2]) != "1" && std::string(argv[2]) != "2")) {
    std::cerr << "usage: pelmo_mksplash SPLASH_TXT 1|2 OUT\n";
    return 2;
  }
  const std::filesystem::path source = argv[1];
  std::ifstream in(source);
  if (!in) {
    std::cerr << source.string() << ": cannot open\n";
    return 1;
  }
  TPainter painter(argv[2][0] - '0', source.parent_path());
  try {
    painter.Run(in);
  } catch (const TSplashError& error) {
    std::cerr << source.string() << ":" << error.Line << ": " << error.Reason << "\n";
    return 1;
  }
  const std::vector<uint8_t>& data = painter.Result().Data();
  return WriteBlob(argv[3], data);
}
