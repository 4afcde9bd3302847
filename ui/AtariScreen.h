#pragma once
// TAtariScreen: the 40 x 24 Atari text screen that is the program's window and its log: text
// cells with a cursor, wrap at column 39 and a scrolling region rows 0..BottomLine, an overlay
// of raw screen codes and the sector map on top, composed into a 640 x 384 B, G, R, A image.
// Trap: writing into column 39 wraps at once, and a wrap past BottomLine scrolls the region, also
// for PrintAt on a row below BottomLine; the caller keeps columns, rows and windows on screen.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ui/Config.h"

namespace platform {
class TCanvas;
}

namespace ui {

class TDiskMap;

// ATASCII character -> Atari screen code (internal order; bit 7 selects inverse video).
extern const std::array<uint8_t, 256> AtasciiToScreenCode;

class TAtariScreen {
 public:
  static constexpr int kColumns = 40;
  static constexpr int kRows = 24;
  static constexpr int kImageWidth = 640;
  static constexpr int kImageHeight = 384;
  // Where the image sits in the form's client area.
  static constexpr int kImageLeft = 16;
  static constexpr int kImageTop = 16;

  using TLogSink = std::function<void(const std::string& line)>;

  // Reads the glyphs of the "FONTS" resource (platform::EResNotFound when it is missing) and the
  // four screen colours through configRef, once. The screen starts blank and Dirty.
  TAtariScreen(void* owner, TConfigRef configRef);
  TAtariScreen(const TAtariScreen&) = delete;
  TAtariScreen& operator=(const TAtariScreen&) = delete;

  // Blanks the text cells, cursor to column 2, row 3, BottomLine 23; leaves Dirty alone (the
  // next write sets it, whatever it writes).
  void Clear();
  // Blanks the overlay cells; leaves Dirty alone.
  void ClearOverlay();
  // Writes text at the cursor (advancing), then ends the line if newLine.
  void Print(const std::string& text, bool newLine);
  // Writes text at (column, row) without a line end; the cursor comes back if restoreCursor.
  // Not logged.
  void PrintAt(const std::string& text, uint8_t column, uint8_t row, bool restoreCursor);
  // Writes the screen code of an ATASCII character at the cursor.
  void PutChar(uint8_t c, bool advance);
  // Writes a screen code at the cursor; advancing wraps at column 39 and may scroll. Sets Dirty
  // when the cell's code changes (a status line written again unchanged costs no composition).
  void PutCode(uint8_t code, bool advance);
  // Cursor to LeftMargin of the next row, scrolling when it passes BottomLine.
  void NewLine();
  void CheckScroll();
  // Rows 1..BottomLine move up one row, row BottomLine becomes blank, rows below stay; Dirty
  // unless the region was blank already.
  void ScrollUp();
  void SetBottomLine(uint8_t row);
  void MarkDirty();

  // Rebuilds the whole image from the cells, the overlay and the map; does not draw it and
  // leaves Dirty alone.
  void Compose();
  // The per-tick repaint: composes and draws when Dirty or force, otherwise draws the existing
  // image again on every 25th call.
  void Render(platform::TCanvas& canvas, bool force);
  // Draws the current image at (16, 16) without composing.
  void Blit(platform::TCanvas& canvas);
  // Sets one image pixel (not a 2x2 block) to an Atari colour; leaves Dirty alone.
  void PutPixel(uint16_t x, uint16_t y, uint8_t colour);

  // The image: ImageHeight rows of ImageWidth pixels, B, G, R, A bytes, no padding.
  const uint32_t* Pixels() const { return Bitmap.data(); }
  uint32_t* Pixels() { return Bitmap.data(); }

  // Receives every line written at the cursor by Print, PutChar and NewLine, once the line ends
  // (a wrap at column 39 does not end it; Clear hands over an unfinished line). Control characters
  // (below 32) are left out and inverse characters appear as their plain ones. What PrintAt writes
  // is not logged.
  void SetLogSink(TLogSink sink);

  std::array<uint8_t, kColumns * kRows> ScreenBuffer{};
  // GlyphTable[l][code]: line l (0 = top) of the glyph of a screen code, bit 7 leftmost; codes
  // 128..255 hold the inverted glyphs of 0..127.
  std::array<std::array<uint8_t, 256>, 8> GlyphTable{};
  int32_t LeftMargin = 0;
  uint8_t BottomLine = 23;
  // Colours as 64-bit pairs of equal pixels.
  uint64_t TextColor = 0;
  uint64_t BackColor = 0;
  uint8_t CursorX = 1;
  uint8_t CursorY = 3;
  bool Dirty = true;
  int32_t TickCount = 0;
  // Left column, top row, right column, bottom row, all inclusive.
  std::array<uint8_t, 4> OverlayWindow{};
  uint64_t OverlayTextColor = 0;
  uint64_t OverlayBackColor = 0;
  bool OverlayShown = false;
  // Overlay cells, used as screen codes as they are.
  std::array<uint8_t, kColumns * kRows> OverlayBuffer{};
  // The sector map shown over its cells while Visible; not owned.
  TDiskMap* DiskMap = nullptr;
  // Rows shown over the cells in a colour of their own (an Atari colour number) on the screen's
  // background, as long as they are here: the directory after a rescue. The overlay and the
  // map still cover them; the cells under them keep what they hold.
  struct TColouredRow {
    uint8_t Row = 0;
    std::string Text;  // ATASCII, up to 40 characters
    uint8_t Colour = 0;
  };
  std::vector<TColouredRow> ColouredRows;

 private:
  void LogWrite(uint8_t c, bool advance);
  void LogLineEnd();

  void* Owner;
  TConfigRef ConfigRef;
  std::vector<uint32_t> Bitmap;
  TLogSink LogSink;
  std::string LogLine;
  // The last character of LogLine sits under the cursor (written without advancing).
  bool LogHeld = false;
  // Writes of PrintAt are not logged.
  bool LogMuted = false;
  // Clear changed the cells without setting Dirty: the next write sets it even when it writes
  // the code a cell already holds.
  bool ClearedSinceWrite = false;
};

}  // namespace ui
