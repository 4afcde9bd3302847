#pragma once
// Where a disk's reading and writing show on the form's text screen: the scrolling log above,
// the progress line below it, and the sector-buffer overlay.
#include <cstddef>
#include <cstdint>

#include "ui/AtariScreen.h"

namespace app::layout {

constexpr uint8_t kScrollBottom = 20;
constexpr uint8_t kProgressColumn = 1;
constexpr uint8_t kProgressRow = 21;
// PrintAt wraps (and scrolls) once it writes into the last column, so the progress line stops
// one column short of it.
constexpr size_t kProgressWidth = ui::TAtariScreen::kColumns - 1 - kProgressColumn;
constexpr uint8_t kOverlayLeft = 4;
constexpr uint8_t kOverlayTop = 1;
constexpr uint8_t kOverlayRight = 35;
constexpr uint16_t kOverlayBytesPerRow = 32;
// Eight rows of them: the largest sector the buffer shows.
constexpr size_t kOverlayBytes = 8 * kOverlayBytesPerRow;
// The directory on the result screen: the rows above the map (rows 10 to 21 with its legend).
constexpr uint8_t kDirectoryTop = 0;
constexpr uint8_t kDirectoryRows = 10;

}  // namespace app::layout
