#include "ui/DiskMap.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>

#include "platform/Dialogs.h"
#include "platform/System.h"
#include "ui/AtariPalette.h"
#include "ui/AtariScreen.h"

namespace ui {

TDiskMap::TDiskMap(TConfigRef configRef, uint8_t sectorsPerTrack, uint8_t tracks,
                   archive::TSectorStates* states, uint8_t sides)
    : ConfigRef(configRef), Drawn(states) {
  Visible = false;
  if (Drawn == nullptr) {
    // A map of a format it cannot draw keeps no states either.
    const bool mapped = (sectorsPerTrack == 18 || sectorsPerTrack == 26) && tracks == 40 &&
                        (sides == 1 || sides == 2);
    Own = std::make_unique<archive::TSectorStates>(
        mapped ? static_cast<uint16_t>(sectorsPerTrack * tracks * sides) : 0);
    Drawn = Own.get();
  }
  if (sectorsPerTrack == 18) {
    CellHeight = 4;
  } else if (sectorsPerTrack == 26) {
    CellHeight = 3;
  } else {
    platform::Dialogs().ShowMessage(
        "Sorry, format not supported yet. Only 18/26 Sectors Per Track.");
    return;
  }
  if (tracks != 40) {
    platform::Dialogs().ShowMessage("Sorry, format not supported yet. Only 40 Tracks.");
    return;
  }
  if (sides != 1 && sides != 2) {
    platform::Dialogs().ShowMessage("A disk of one or two sides only.");
    return;
  }

  // The second side's tracks follow the first's to the right, in columns half as wide.
  CellWidth = static_cast<uint8_t>(kTrackColumn / sides);
  SectorsPerTrack = sectorsPerTrack;
  Tracks = tracks;
  Sides = sides;
  SectorCount = static_cast<uint16_t>(sectorsPerTrack * tracks * sides);
  Left = 5;
  Top = 10;
  Right = 34;
  Bottom = 19;
  Width = static_cast<uint16_t>((Right - Left + 1) * 16);
  Height = static_cast<uint16_t>((Bottom - Top + 1) * 16);
  LastX = Width - 1;
  LastY = Height - 1;

  Pixels.assign(static_cast<size_t>(Width) * Height, PaletteColor((*ConfigRef)->MapBgColor));
  FirstRow = Pixels.data();
  // Under the grid's last row of cells the map has nothing to show: the screen's background,
  // never a strip that could pass for sectors not read.
  const size_t gridRows = std::min<size_t>(Height, 2U * SectorsPerTrack * CellHeight);
  std::fill(Pixels.begin() + static_cast<std::ptrdiff_t>(gridRows * Width), Pixels.end(),
            PaletteColor((*ConfigRef)->BgColor));
  RecoveredLater.Marked.assign(SectorCount + 1U, false);
  CopyProtection.Marked.assign(SectorCount + 1U, false);

  // Every cell in the colour of its state as it stands now, then each change as it comes.
  for (uint16_t n = 1; n <= SectorCount; ++n) DrawSector(n, SectorColor(n));
  Drawn->SetListener([this](uint16_t n, sectStatus) { DrawSector(n, SectorColor(n)); });
  platform::StdOutLine("Sector map init finished.");
}

TDiskMap::~TDiskMap() {
  if (Drawn != nullptr && SectorCount != 0) Drawn->SetListener(nullptr);
}

void TDiskMap::SetStatus(uint16_t n, sectStatus state) {
  if (n < 1 || n > SectorCount) return;
  Drawn->Set(n, state);
}

uint8_t TDiskMap::StatusColor(sectStatus state) const {
  const TConfig& config = **ConfigRef;
  switch (state) {
    case archive::sect_not_initialized_status:
      return config.NotInitializedColor;
    case archive::sect_ok_status:
      return config.OkColor;
    case archive::sect_bad_status:
      return config.BadColor;
    case archive::sect_empty_status:
      return config.EmptyColor;
    case archive::sect_inuse_status:
      return config.InUseColor;
  }
  return config.BadColor;
}

uint8_t TDiskMap::SectorColor(uint16_t n) const {
  if (Protected(n)) return (*ConfigRef)->ProtectedColor;
  const sectStatus state = Status(n);
  const bool read = state == archive::sect_ok_status || state == archive::sect_empty_status;
  return read && Recovered(n) ? (*ConfigRef)->RecoveredColor : StatusColor(state);
}

void TDiskMap::MarkRecovered(uint16_t n) {
  if (RecoveredLater.Mark(n)) DrawSector(n, SectorColor(n));
}

bool TDiskMap::Recovered(uint16_t n) const { return RecoveredLater.Has(n); }

void TDiskMap::MarkProtected(uint16_t n) {
  if (CopyProtection.Mark(n)) DrawSector(n, SectorColor(n));
}

bool TDiskMap::Protected(uint16_t n) const { return CopyProtection.Has(n); }

void TDiskMap::DrawSector(uint16_t n, uint8_t colour) {
  if (n < 1 || n > SectorCount) return;
  const unsigned k = n - 1U;
  const unsigned track = k / SectorsPerTrack;
  const unsigned position = k % SectorsPerTrack;
  FillCell(static_cast<uint16_t>(track * CellWidth), static_cast<uint16_t>(position * CellHeight),
           colour);
}

void TDiskMap::FillCell(uint16_t x0, uint16_t y0, uint8_t colour) {
  if (Pixels.empty()) return;
  const uint32_t pixel = PaletteColor(colour);
  // The rims (first and last pixel row and column of the cell) keep the background.
  const unsigned firstX = 2U * x0 + 1;
  const unsigned lastX = std::min<unsigned>(2U * x0 + 2U * CellWidth - 2, LastX);
  const unsigned firstY = 2U * y0 + 1;
  const unsigned lastY = std::min<unsigned>(2U * y0 + 2U * CellHeight - 2, LastY);
  if (firstX > lastX || firstY > lastY) return;
  for (unsigned y = firstY; y <= lastY; ++y) {
    uint32_t* row = FirstRow + static_cast<size_t>(y) * Width;
    std::fill(row + firstX, row + lastX + 1, pixel);
  }
}

void TDiskMap::ShowLegend(const std::array<std::array<uint8_t, 256>, 8>& glyphs) {
  if (Pixels.empty() || Legend) return;
  const TConfig& config = **ConfigRef;
  constexpr int kRows = 2;
  const uint32_t back = PaletteColor(config.BgColor);
  const uint32_t fore = PaletteColor(config.FontColor);
  const size_t mapPixels = Pixels.size();
  Pixels.resize(mapPixels + static_cast<size_t>(Width) * 16 * kRows, back);
  FirstRow = Pixels.data();
  Height = static_cast<uint16_t>(Height + 16 * kRows);
  LastY = Height - 1;
  Bottom = static_cast<uint8_t>(Bottom + kRows);
  Legend = true;
  // One cell of the legend (column, row from 0) filled with a pixel, a rim of the background.
  const auto cell = [this, mapPixels](int column, int row, uint32_t pixel) {
    for (int y = 2; y < 14; ++y) {
      uint32_t* line = FirstRow + mapPixels + static_cast<size_t>(row * 16 + y) * Width;
      std::fill(line + column * 16 + 2, line + column * 16 + 14, pixel);
    }
  };
  const auto text = [&](int column, int row, const char* name) {
    for (int i = 0; name[i] != '\0'; ++i) {
      const uint8_t code = AtasciiToScreenCode[static_cast<uint8_t>(name[i])];
      for (int l = 0; l < 8; ++l) {
        const uint8_t bits = glyphs[static_cast<size_t>(l)][code];
        for (int y = 0; y < 2; ++y) {
          uint32_t* line = FirstRow + mapPixels + static_cast<size_t>(row * 16 + 2 * l + y) * Width;
          for (int b = 0; b < 8; ++b) {
            const uint32_t pixel = (bits >> (7 - b)) & 1 ? fore : back;
            line[(column + i) * 16 + 2 * b] = pixel;
            line[(column + i) * 16 + 2 * b + 1] = pixel;
          }
        }
      }
    }
  };
  struct TEntry {
    int Column, Row;
    uint8_t Colour;
    const char* Name;
  };
  const TEntry four[] = {{0, 0, StatusColor(archive::sect_ok_status), "good"},
                         {15, 0, StatusColor(archive::sect_empty_status), "empty"},
                         {0, 1, StatusColor(archive::sect_bad_status), "bad"},
                         {15, 1, StatusColor(archive::sect_not_initialized_status), "not read"}};
  // With a shade of its own, five in columns of ten: its name takes the rest of a row. A map has
  // one of them at most: only an ATX reading marks copy protection, and it makes no later pass.
  const bool extra = AnyProtected() || AnyRecovered();
  const TEntry five[] = {{0, 0, StatusColor(archive::sect_ok_status), "good"},
                         {10, 0, StatusColor(archive::sect_empty_status), "empty"},
                         {20, 0, StatusColor(archive::sect_bad_status), "bad"},
                         {0, 1, StatusColor(archive::sect_not_initialized_status), "not read"},
                         AnyProtected() ? TEntry{10, 1, config.ProtectedColor, "protected"}
                                        : TEntry{10, 1, config.RecoveredColor, "recovered later"}};
  const std::span<const TEntry> entries =
      extra ? std::span<const TEntry>(five) : std::span<const TEntry>(four);
  for (const TEntry& entry : entries) {
    cell(entry.Column, entry.Row, PaletteColor(entry.Colour));
    text(entry.Column + 2, entry.Row, entry.Name);
  }
}

void TDiskMap::HideLegend() {
  if (!Legend) return;
  Legend = false;
  Height = static_cast<uint16_t>(Height - 32);
  LastY = Height - 1;
  Bottom = static_cast<uint8_t>(Bottom - 2);
  Pixels.resize(static_cast<size_t>(Width) * Height);
  FirstRow = Pixels.data();
}

const uint32_t* TDiskMap::PixelRow(uint16_t i) const {
  if (Pixels.empty() || i > LastY) return nullptr;
  return FirstRow + static_cast<size_t>(i) * Width;
}

sectStatus TDiskMap::Status(uint16_t n) const {
  if (n < 1 || n > SectorCount) return archive::sect_not_initialized_status;
  return Drawn->Get(n);
}

}  // namespace ui
