#include "dos/HostNames.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace dos {
namespace {

std::string Folded(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// The names Windows gives its devices, whatever the extension after them.
bool DeviceName(const std::string& name) {
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  const std::string base = Folded(name.substr(0, name.find('.')));
  if (std::find(kPlain.begin(), kPlain.end(), base) != kPlain.end()) return true;
  return base.size() == 4 && (base.rfind("COM", 0) == 0 || base.rfind("LPT", 0) == 0) &&
         base[3] >= '0' && base[3] <= '9';
}

}  // namespace

std::string SafeName(const std::string& name) {
  std::string safe;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    const bool refused = byte < 0x20 || byte >= 0x7F ||
                         std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos;
    safe += refused ? '_' : c;
  }
  while (!safe.empty() && (safe.back() == '.' || safe.back() == ' ')) safe.back() = '_';
  if (safe.empty() || safe.find_first_not_of('.') == std::string::npos) safe = "_" + safe;
  if (DeviceName(safe)) safe = "_" + safe;
  return safe;
}

std::string THostNames::Place(const std::string& folder, const std::string& name) {
  std::set<std::string>& taken = Taken[folder];
  const std::string safe = SafeName(name);
  const size_t dot = safe.find('.', 1);
  std::string place = safe;
  for (int n = 2; taken.count(Folded(place)) != 0; ++n) {
    place = dot == std::string::npos
                ? safe + "_" + std::to_string(n)
                : safe.substr(0, dot) + "_" + std::to_string(n) + safe.substr(dot);
  }
  taken.insert(Folded(place));
  return place;
}

}  // namespace dos
