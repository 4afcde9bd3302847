#pragma once
// Named blobs compiled into the program: "FONTS", "SPLASH1", "SPLASH2", "S_19200BPS", "S_TURBO".
// Names are matched without regard to case. A missing name raises EResNotFound.
#include <cstdint>
#include <span>
#include <string_view>

namespace platform {

std::span<const uint8_t> FindResource(std::string_view name);
bool HasResource(std::string_view name);

// For tests: make a resource look absent (or present again).
void HideResource(std::string_view name, bool hidden);

}  // namespace platform
