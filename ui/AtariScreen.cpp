#include "ui/AtariScreen.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include "platform/Canvas.h"
#include "platform/Errors.h"
#include "platform/Resources.h"
#include "ui/AtariPalette.h"
#include "ui/DiskMap.h"

namespace ui {
namespace {

constexpr std::array<uint8_t, 256> MakeScreenCodes() {
  std::array<uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    const int v = c & 0x7F;
    const int inverse = c & 0x80;
    int code = v;
    if (v < 0x20) {
      code = v + 0x40;
    } else if (v < 0x60) {
      code = v - 0x20;
    }
    table[c] = static_cast<uint8_t>(code | inverse);
  }
  return table;
}

constexpr size_t kGlyphBytes = 1024;

// One glyph bit becomes a 2x2 block: the same pixel pair in both image rows.
inline void StorePair(uint32_t* upper, uint32_t* lower, uint64_t pair) {
  std::memcpy(upper, &pair, sizeof pair);
  std::memcpy(lower, &pair, sizeof pair);
}

}  // namespace

const std::array<uint8_t, 256> AtasciiToScreenCode = MakeScreenCodes();

TAtariScreen::TAtariScreen(void* owner, TConfigRef configRef) : Owner(owner), ConfigRef(configRef) {
  LeftMargin = 0;
  BottomLine = 23;

  const std::span<const uint8_t> font = platform::FindResource("FONTS");
  if (font.size() < kGlyphBytes) {
    throw platform::EPlatformError("Resource \"FONTS\" holds " + std::to_string(font.size()) +
                                   " bytes, fewer than the 1024 of 128 glyphs");
  }
  for (int g = 0; g < 128; ++g) {
    for (int l = 0; l < 8; ++l) {
      const uint8_t b = font[8U * g + l];
      GlyphTable[l][g] = b;
      GlyphTable[l][g + 128] = static_cast<uint8_t>(~b);
    }
  }

  const TConfig& config = **ConfigRef;
  TextColor = AtariPalette[config.FontColor];
  BackColor = AtariPalette[config.BgColor];
  OverlayTextColor = AtariPalette[config.OverlayFontColor];
  OverlayBackColor = AtariPalette[config.OverlayBgColor];

  OverlayShown = false;
  Bitmap.assign(static_cast<size_t>(kImageWidth) * kImageHeight, PaletteColor(0));

  CursorX = 1;
  CursorY = 3;
  TickCount = 0;
  Dirty = true;
}

void TAtariScreen::Clear() {
  if (!LogLine.empty()) LogLineEnd();
  ScreenBuffer.fill(0);
  ClearedSinceWrite = true;
  CursorX = 2;
  CursorY = 3;
  BottomLine = 23;
}

void TAtariScreen::ClearOverlay() { OverlayBuffer.fill(0); }

void TAtariScreen::Print(const std::string& text, bool newLine) {
  for (const char c : text) PutChar(static_cast<uint8_t>(c), true);
  if (newLine) NewLine();
}

void TAtariScreen::PrintAt(const std::string& text, uint8_t column, uint8_t row,
                           bool restoreCursor) {
  const uint8_t savedX = CursorX;
  const uint8_t savedY = CursorY;
  const bool savedMuted = LogMuted;
  LogMuted = true;
  CursorX = column;
  CursorY = row;
  Print(text, false);
  LogMuted = savedMuted;
  if (restoreCursor) {
    CursorX = savedX;
    CursorY = savedY;
  }
}

void TAtariScreen::PutChar(uint8_t c, bool advance) {
  if (!LogMuted) LogWrite(c, advance);
  PutCode(AtasciiToScreenCode[c], advance);
}

void TAtariScreen::PutCode(uint8_t code, bool advance) {
  uint8_t& cell = ScreenBuffer[kColumns * CursorY + CursorX];
  if (cell != code || ClearedSinceWrite) {
    cell = code;
    ClearedSinceWrite = false;
    Dirty = true;
  }
  if (advance) {
    ++CursorX;
    if (CursorX > kColumns - 1) {
      CursorX = 0;
      ++CursorY;
      CheckScroll();
    }
  }
}

void TAtariScreen::NewLine() {
  if (!LogMuted) LogLineEnd();
  CursorX = static_cast<uint8_t>(LeftMargin);
  ++CursorY;
  CheckScroll();
}

void TAtariScreen::CheckScroll() {
  if (CursorY > BottomLine) {
    CursorY = BottomLine;
    ScrollUp();
  }
}

void TAtariScreen::ScrollUp() {
  const size_t rowBytes = kColumns;
  const auto region = std::span(ScreenBuffer).first(rowBytes * (BottomLine + 1U));
  // A blank region stays as it is: nothing moves, nothing to compose.
  const bool blank = std::all_of(region.begin(), region.end(), [](uint8_t c) { return c == 0; });
  std::memmove(ScreenBuffer.data(), ScreenBuffer.data() + rowBytes, rowBytes * BottomLine);
  std::memset(ScreenBuffer.data() + rowBytes * BottomLine, 0, rowBytes);
  if (!blank || ClearedSinceWrite) {
    ClearedSinceWrite = false;
    Dirty = true;
  }
}

void TAtariScreen::SetBottomLine(uint8_t row) { BottomLine = row; }

void TAtariScreen::MarkDirty() { Dirty = true; }

void TAtariScreen::Compose() {
  const TDiskMap* map = DiskMap;
  // A map without a picture (refused format) neither hides cells nor is copied.
  const bool mapShown = map != nullptr && map->Visible && map->SectorCount != 0 &&
                        !map->Pixels.empty() && map->Width != 0;
  const uint8_t overlayLeft = OverlayWindow[0];
  const uint8_t overlayTop = OverlayWindow[1];
  const uint8_t overlayRight = OverlayWindow[2];
  const uint8_t overlayBottom = OverlayWindow[3];

  std::array<const TColouredRow*, kRows> colouredOf{};
  for (const TColouredRow& row : ColouredRows) {
    if (row.Row < kRows) colouredOf[row.Row] = &row;
  }
  for (int p = 0; p < kRows * 8; ++p) {
    const int r = p / 8;
    const int l = p % 8;
    const std::array<uint8_t, 256>& glyphLine = GlyphTable[l];
    uint32_t* upper = Bitmap.data() + static_cast<size_t>(2 * p) * kImageWidth;
    uint32_t* lower = upper + kImageWidth;
    const bool overlayRow = OverlayShown && overlayTop <= r && r <= overlayBottom;
    const bool mapRow = mapShown && map->Top <= r && r <= map->Bottom;
    for (int c = 0; c < kColumns; ++c) {
      if (mapRow && map->Left <= c && c <= map->Right) continue;
      uint8_t code;
      uint64_t fore;
      uint64_t back;
      if (overlayRow && overlayLeft <= c && c <= overlayRight) {
        code = OverlayBuffer[kColumns * r + c];
        fore = OverlayTextColor;
        back = OverlayBackColor;
      } else if (const TColouredRow* coloured = colouredOf[static_cast<size_t>(r)]) {
        const size_t at = static_cast<size_t>(c);
        code = AtasciiToScreenCode[at < coloured->Text.size()
                                       ? static_cast<uint8_t>(coloured->Text[at])
                                       : uint8_t{' '}];
        fore = AtariPalette[coloured->Colour];
        back = BackColor;
      } else {
        code = ScreenBuffer[kColumns * r + c];
        fore = TextColor;
        back = BackColor;
      }
      const uint8_t bits = glyphLine[code];
      uint32_t* up = upper + 16 * c;
      uint32_t* down = lower + 16 * c;
      for (int bit = 7; bit >= 0; --bit) {
        StorePair(up, down, (bits >> bit) & 1 ? fore : back);
        up += 2;
        down += 2;
      }
    }
  }

  if (mapShown) {
    const size_t width = map->Width;
    const size_t bytes = width * sizeof(uint32_t);
    for (int i = 0; i <= map->LastY; ++i) {
      const uint32_t* source = map->PixelRow(static_cast<uint16_t>(i));
      if (source == nullptr) continue;
      uint32_t* target = Bitmap.data() + static_cast<size_t>(16 * map->Top + i) * kImageWidth +
                         static_cast<size_t>(16 * map->Left);
      std::memcpy(target, source, bytes);
    }
  }
}

void TAtariScreen::Render(platform::TCanvas& canvas, bool force) {
  ++TickCount;
  if (Dirty || force) {
    Dirty = false;
    TickCount = 0;
    Compose();
    Blit(canvas);
  } else if (TickCount > 24) {
    TickCount = 0;
    Blit(canvas);
  }
}

void TAtariScreen::Blit(platform::TCanvas& canvas) {
  canvas.DrawImage(kImageLeft, kImageTop, Bitmap.data(), kImageWidth, kImageHeight);
}

void TAtariScreen::PutPixel(uint16_t x, uint16_t y, uint8_t colour) {
  Bitmap[static_cast<size_t>(y) * kImageWidth + x] = PaletteColor(colour);
}

void TAtariScreen::SetLogSink(TLogSink sink) { LogSink = std::move(sink); }

void TAtariScreen::LogWrite(uint8_t c, bool advance) {
  // A character written without advancing is replaced by the next write at the same cell.
  if (LogHeld && !LogLine.empty()) LogLine.pop_back();
  LogHeld = false;
  const uint8_t plain = c & 0x7F;
  if (plain < 32) return;
  LogLine.push_back(static_cast<char>(plain));
  LogHeld = !advance;
}

// A logged line is one message: a wrap at column 39 does not end it, only a line end does.
void TAtariScreen::LogLineEnd() {
  LogHeld = false;
  std::string line;
  line.swap(LogLine);
  if (LogSink) LogSink(line);
}

}  // namespace ui
