#include <string>

#include "platform/Files.h"

namespace platform {

std::filesystem::path PathOf(const std::string& text) {
  // char8_t text is UTF-8 on every system, unlike char text.
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string TextOf(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

}  // namespace platform
