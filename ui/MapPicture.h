#pragma once
// The picture of a finished disk's sector map, for a file beside its image: the map as TDiskMap
// paints it, a legend strip with a swatch and a name for each state a finished map shows, and
// the caller's caption lines below, written in the program's Atari font on the screen's colours.
// Trap: the map's cells keep the colours they were painted in; the legend takes its colours from
// config now, so pass the settings the map was painted with (the map's own, in the program).
#include <cstdint>
#include <string>
#include <vector>

#include "ui/Config.h"
#include "ui/DiskMap.h"

namespace ui {

// Width x Height pixels in the screen's B, G, R, A format, rows top first, no padding.
struct TPicture {
  int Width = 0;
  int Height = 0;
  std::vector<uint32_t> Pixels;
};

// The picture of map with its title (caption's first line, above the map; none when it is
// empty), the track numbers
// under the map's columns, its legend and the rest of caption below (each character a 16 x 16
// cell of the font; a line longer than the map or the legend is folded: every picture of a
// format is as wide as the next, whatever its caption). Background, margins
// and text in config's [Screen] colours, the legend's swatches in its [DiskMap] ones; a map with
// a sector recovered on a later pass names its [MapShades] shade too, on a row of its own. A map of
// a format it cannot draw (SectorCount 0, no pixels) gives an empty picture (Width 0). Raises
// platform::EResNotFound when the "FONTS" resource is missing, platform::EPlatformError when it
// holds fewer than 128 glyphs.
TPicture DrawMapPicture(const TDiskMap& map, const TConfig& config,
                        const std::vector<std::string>& caption);

}  // namespace ui
