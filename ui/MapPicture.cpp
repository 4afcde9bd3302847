#include "ui/MapPicture.h"

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Errors.h"
#include "platform/Resources.h"
#include "ui/AtariPalette.h"
#include "ui/AtariScreen.h"

namespace ui {
namespace {

constexpr int kMargin = 16;
// Between the map, the legend and the caption.
constexpr int kGap = 16;
// A glyph's 8 x 8 bits, each a 2 x 2 block as on the screen.
constexpr int kCharSize = 16;
constexpr int kSwatchGap = 8;  // swatch to name
constexpr int kEntryGap = 16;  // name to the next swatch
constexpr int kLegendRowGap = 8;
constexpr size_t kGlyphBytes = 1024;

struct TLegendEntry {
  std::string_view Name;
  uint8_t Colour;
};

int TextWidth(std::string_view text) { return static_cast<int>(text.size()) * kCharSize; }

// Lines folded at columns characters, after a space where there is one.
std::vector<std::string> Folded(const std::vector<std::string>& lines, size_t columns) {
  std::vector<std::string> folded;
  for (std::string rest : lines) {
    while (columns > 0 && rest.size() > columns) {
      size_t cut = rest.rfind(' ', columns);
      const bool space = cut != std::string::npos && cut > 0;
      if (!space) cut = columns;
      folded.push_back(rest.substr(0, cut));
      rest = rest.substr(space ? cut + 1 : cut);
    }
    folded.push_back(rest);
  }
  return folded;
}

class TPainter {
 public:
  TPainter(TPicture& picture, std::span<const uint8_t> font) : Picture(picture), Font(font) {}

  void Fill(int x, int y, int width, int height, uint32_t pixel) {
    for (int row = y; row < y + height; ++row) {
      uint32_t* line = Picture.Pixels.data() + static_cast<size_t>(row) * Picture.Width;
      std::fill(line + x, line + x + width, pixel);
    }
  }

  // Characters are ATASCII, as the screen prints them: codes from 128 up are inverse.
  void Text(int x, int y, std::string_view text, uint32_t fore, uint32_t back) {
    for (const char c : text) {
      const uint8_t code = AtasciiToScreenCode[static_cast<uint8_t>(c)];
      const uint8_t invert = (code & 0x80) != 0 ? 0xFF : 0x00;
      for (int l = 0; l < 8; ++l) {
        const uint8_t bits = Font[8U * (code & 0x7F) + l] ^ invert;
        for (int bit = 0; bit < 8; ++bit) {
          const bool set = ((bits >> (7 - bit)) & 1) != 0;
          Fill(x + 2 * bit, y + 2 * l, 2, 2, set ? fore : back);
        }
      }
      x += kCharSize;
    }
  }

 private:
  TPicture& Picture;
  std::span<const uint8_t> Font;
};

// In-use never stays in a finished map: every sector ends read or not. The recovered shade is
// named only on a map that shows it.
std::vector<TLegendEntry> LegendOf(const TDiskMap& map, const TConfig& config) {
  std::vector<TLegendEntry> legend = {
      {"not read", config.NotInitializedColor},
      {"good", config.OkColor},
      {"empty", config.EmptyColor},
      {"bad", config.BadColor},
  };
  if (map.AnyRecovered()) legend.push_back({"recovered later", config.RecoveredColor});
  if (map.AnyProtected()) legend.push_back({"protected", config.ProtectedColor});
  return legend;
}

int EntryWidth(const TLegendEntry& entry) { return kCharSize + kSwatchGap + TextWidth(entry.Name); }

// Where an entry of the legend goes: its left edge and its row (from 0).
struct TPlacedEntry {
  TLegendEntry Entry;
  int Left = 0;
  int Row = 0;
};

// The entries in rows as wide as width at most: an entry that does not fit its row begins the
// next.
std::vector<TPlacedEntry> PlacedLegend(const std::vector<TLegendEntry>& legend, int width) {
  std::vector<TPlacedEntry> placed;
  int x = 0;
  int row = 0;
  for (const TLegendEntry& entry : legend) {
    if (x != 0 && x + EntryWidth(entry) > width) {
      x = 0;
      ++row;
    }
    placed.push_back({entry, kMargin + x, row});
    x += EntryWidth(entry) + kEntryGap;
  }
  return placed;
}

// Where each part of the picture goes, and how large it is.
struct TLayout {
  std::vector<std::string> Title;
  std::vector<std::string> Below;
  std::vector<TPlacedEntry> Legend;
  int MapTop = 0;
  int GridHeight = 0;
  int AxisTop = 0;
  int LegendTop = 0;
  int LegendHeight = 0;
  int CaptionTop = 0;
  int Width = 0;
  int Height = 0;
};

TLayout LayoutOf(const TDiskMap& map, const std::vector<TLegendEntry>& legend,
                 const std::vector<std::string>& caption) {
  TLayout layout;
  // The width is the map's (or a wider legend entry's), whatever the text: the title, the
  // caption and the legend's rows are folded to it.
  int contentWidth = map.Width;
  for (const TLegendEntry& entry : legend) contentWidth = std::max(contentWidth, EntryWidth(entry));
  layout.Legend = PlacedLegend(legend, contentWidth);
  const int legendRows = layout.Legend.empty() ? 0 : layout.Legend.back().Row + 1;
  const size_t columns = static_cast<size_t>(contentWidth / kCharSize);
  if (!caption.empty() && !caption.front().empty())
    layout.Title = Folded({caption.front()}, columns);
  if (caption.size() >= 2) layout.Below = Folded({caption.begin() + 1, caption.end()}, columns);

  layout.MapTop =
      kMargin +
      (layout.Title.empty() ? 0 : static_cast<int>(layout.Title.size()) * kCharSize + kGap / 2);
  // The grid's rows; under them the map's own background, which the picture leaves out.
  layout.GridHeight =
      std::min<int>(map.Height, 2 * static_cast<int>(map.SectorsPerTrack) * map.CellHeight);
  layout.AxisTop = layout.MapTop + layout.GridHeight + kGap / 4;
  layout.LegendTop = layout.AxisTop + kCharSize + kGap;
  layout.LegendHeight = legendRows * kCharSize + std::max(0, legendRows - 1) * kLegendRowGap;
  layout.CaptionTop = layout.LegendTop + layout.LegendHeight + kGap;
  layout.Width = kMargin + contentWidth + kMargin;
  layout.Height =
      layout.Below.empty()
          ? layout.LegendTop + layout.LegendHeight + kMargin
          : layout.CaptionTop + static_cast<int>(layout.Below.size()) * kCharSize + kMargin;
  return layout;
}

void CopyGrid(const TDiskMap& map, const TLayout& layout, TPicture& picture) {
  for (int row = 0; row < layout.GridHeight; ++row) {
    const uint32_t* pixels = map.PixelRow(static_cast<uint16_t>(row));
    std::copy(pixels, pixels + map.Width,
              picture.Pixels.begin() + static_cast<ptrdiff_t>(layout.MapTop + row) * picture.Width +
                  kMargin);
  }
}

// Track numbers under their columns: every 5th, every 10th where a side's columns are narrow.
void DrawTrackNumbers(TPainter& painter, const TDiskMap& map, int top, int pictureWidth,
                      uint32_t fore, uint32_t back) {
  const int trackWidth = 2 * map.CellWidth;
  const int step = map.Sides > 1 ? 10 : 5;
  for (int side = 0; side < map.Sides; ++side) {
    for (int track = 0; track < map.Tracks; track += step) {
      const std::string number = std::to_string(track);
      const int centre = kMargin + (side * map.Tracks + track) * trackWidth + trackWidth / 2;
      const int x = std::clamp(centre - TextWidth(number) / 2, 0, pictureWidth - TextWidth(number));
      painter.Text(x, top, number, fore, back);
    }
  }
}

void DrawLegend(TPainter& painter, const std::vector<TPlacedEntry>& legend, int top, uint32_t fore,
                uint32_t back) {
  for (const TPlacedEntry& placed : legend) {
    const int y = top + placed.Row * (kCharSize + kLegendRowGap);
    painter.Fill(placed.Left, y, kCharSize, kCharSize, PaletteColor(placed.Entry.Colour));
    painter.Text(placed.Left + kCharSize + kSwatchGap, y, placed.Entry.Name, fore, back);
  }
}

void DrawLines(TPainter& painter, int y, const std::vector<std::string>& lines, uint32_t fore,
               uint32_t back) {
  for (const std::string& line : lines) {
    painter.Text(kMargin, y, line, fore, back);
    y += kCharSize;
  }
}

}  // namespace

TPicture DrawMapPicture(const TDiskMap& map, const TConfig& config,
                        const std::vector<std::string>& caption) {
  TPicture picture;
  if (map.SectorCount == 0 || map.Pixels.empty() || map.Width == 0 || map.Height == 0) {
    return picture;
  }
  const std::span<const uint8_t> font = platform::FindResource("FONTS");
  if (font.size() < kGlyphBytes) {
    throw platform::EPlatformError("Resource \"FONTS\" holds " + std::to_string(font.size()) +
                                   " bytes, fewer than the 1024 of 128 glyphs");
  }

  const TLayout layout = LayoutOf(map, LegendOf(map, config), caption);
  picture.Width = layout.Width;
  picture.Height = layout.Height;
  const uint32_t back = PaletteColor(config.BgColor);
  const uint32_t fore = PaletteColor(config.FontColor);
  picture.Pixels.assign(static_cast<size_t>(picture.Width) * picture.Height, back);
  TPainter painter(picture, font);

  DrawLines(painter, kMargin, layout.Title, fore, back);
  CopyGrid(map, layout, picture);
  DrawTrackNumbers(painter, map, layout.AxisTop, picture.Width, fore, back);
  DrawLegend(painter, layout.Legend, layout.LegendTop, fore, back);
  DrawLines(painter, layout.CaptionTop, layout.Below, fore, back);
  return picture;
}

}  // namespace ui
