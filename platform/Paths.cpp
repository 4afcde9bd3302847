#include <algorithm>
#include <string>
#include <system_error>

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

bool FilesIn(const std::string& folder, std::initializer_list<std::string_view> extensions,
             std::vector<std::string>& files, std::string& error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::recursive_directory_iterator it(PathOf(folder), fs::directory_options::skip_permission_denied,
                                      ec);
  if (ec) {
    error = folder + ": " + ec.message();
    return false;
  }
  std::vector<std::string> found;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      error = folder + ": " + ec.message();
      return false;
    }
    std::string extension = TextOf(it->path().extension());
    for (char& c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (std::find(extensions.begin(), extensions.end(), extension) != extensions.end() &&
        it->is_regular_file(ec)) {
      found.push_back(TextOf(it->path()));
    }
  }
  std::sort(found.begin(), found.end());
  files = std::move(found);
  return true;
}

}  // namespace platform
