#pragma once
// TDiskMap: the picture of a disk's sector states (archive/SectorStates.h): one column of cells
// per track, one cell per sector, each in its state's colour, repainted when a state changes.
// The screen copies the picture, row by row, over the character cells Left..Right x Top..Bottom
// while Visible.
// Trap: only 40 tracks of 18 or 26 sectors, on one side or two, are mapped; any other format
// gives a message box and an empty map (SectorCount 0, no pixels) that ignores every SetStatus.
// The tracks of a second side follow the first side's to the right, each column half as wide.
// The rows under the last sector's cells are in the screen's background, as around the map.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "archive/SectorStates.h"
#include "ui/Config.h"

namespace ui {

using archive::sectStatus;

class TDiskMap {
 public:
  // The width of a track's column on a disk of one side, in units of 2 pixels.
  static constexpr uint8_t kTrackColumn = 6;

  // Draws states, which must outlive the map, and repaints a cell whenever one of them changes;
  // without states the map keeps states of its own.
  TDiskMap(TConfigRef configRef, uint8_t sectorsPerTrack, uint8_t tracks,
           archive::TSectorStates* states = nullptr, uint8_t sides = 1);
  ~TDiskMap();
  // FirstRow points into Pixels.
  TDiskMap(const TDiskMap&) = delete;
  TDiskMap& operator=(const TDiskMap&) = delete;

  // Records the state of sector n (1..SectorCount) and repaints its cell; other n are ignored.
  void SetStatus(uint16_t n, sectStatus state);
  // The configured colour number of a state, read now; a state outside the enumeration is bad.
  uint8_t StatusColor(sectStatus state) const;
  // Paints the cell of sector n (1..SectorCount; other n are ignored).
  void DrawSector(uint16_t n, uint8_t colour);
  // Paints one cell whose origin is given in units of 2 pixels; clipped to the picture.
  void FillCell(uint16_t x0, uint16_t y0, uint8_t colour);
  // Row i (0..LastY) of the picture: Width pixels in the screen's B, G, R, A format; nullptr
  // for a row outside the picture and for every row of an empty map.
  const uint32_t* PixelRow(uint16_t i) const;
  // The state of sector n; sect_not_initialized_status outside 1..SectorCount.
  sectStatus Status(uint16_t n) const;
  // Sector n (1..SectorCount; other n are ignored) was read good only on a later pass than the
  // first: while it stays good or empty, its cell is in [MapShades] RecoveredColor.
  void MarkRecovered(uint16_t n);
  bool Recovered(uint16_t n) const;
  bool AnyRecovered() const { return RecoveredLater.Count > 0; }
  // Sector n is copy protection an ATX image keeps (duplicated, weak): its cell is in
  // [MapShades] ProtectedColor whatever its state.
  void MarkProtected(uint16_t n);
  bool Protected(uint16_t n) const;
  bool AnyProtected() const { return CopyProtection.Count > 0; }
  // The colour number sector n's cell is painted in: its state's, or the recovered shade.
  uint8_t SectorColor(uint16_t n) const;
  const archive::TSectorStates& States() const { return *Drawn; }

  // The legend under the map, two rows of cells more: a swatch of each final state's colour and
  // its name (and of the recovered shade when a sector has it), in the screen's text colours,
  // drawn with glyphs (the screen's GlyphTable).
  void ShowLegend(const std::array<std::array<uint8_t, 256>, 8>& glyphs);
  void HideLegend();
  bool LegendShown() const { return Legend; }

  uint8_t Left = 0;
  uint8_t Top = 0;
  uint8_t Right = 0;
  uint8_t Bottom = 0;
  uint8_t CellWidth = 0;
  uint8_t CellHeight = 0;
  uint8_t SectorsPerTrack = 0;
  uint8_t Tracks = 0;  // of one side
  uint8_t Sides = 1;
  uint16_t SectorCount = 0;
  std::vector<uint32_t> Pixels;  // Height rows of Width pixels
  uint32_t* FirstRow = nullptr;  // row 0 of Pixels; nullptr for an empty map
  uint16_t Width = 0;
  uint16_t Height = 0;
  uint16_t LastX = 0;
  uint16_t LastY = 0;
  bool Visible = false;
  TConfigRef ConfigRef = nullptr;

 private:
  std::unique_ptr<archive::TSectorStates> Own;  // when no states were handed over
  archive::TSectorStates* Drawn = nullptr;
  bool Legend = false;
  // Sectors shown apart from their state's colour, by number from 1.
  struct TMarks {
    std::vector<bool> Marked;  // SectorCount + 1 entries; entry 0 unused
    uint16_t Count = 0;
    // False for a number outside the map, or one marked already.
    bool Mark(uint16_t n) {
      if (n < 1 || n >= Marked.size() || Marked[n]) return false;
      Marked[n] = true;
      ++Count;
      return true;
    }
    bool Has(uint16_t n) const { return n >= 1 && n < Marked.size() && Marked[n]; }
  };
  TMarks RecoveredLater;
  TMarks CopyProtection;
};

}  // namespace ui
