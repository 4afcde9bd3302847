#pragma once
// AtariPalette: the fixed table of 256 opaque colours of Atari colour numbers (high nibble hue,
// low nibble luminance). Each entry holds the pixel twice (a 64-bit pair of equal 32-bit
// B, G, R, A pixels) so that composition writes two pixels with one store; PaletteColor gives
// the single 32-bit pixel.
#include <array>
#include <cstdint>

namespace ui {

extern const std::array<uint64_t, 256> AtariPalette;

inline uint32_t PaletteColor(uint8_t colour) { return static_cast<uint32_t>(AtariPalette[colour]); }

}  // namespace ui
