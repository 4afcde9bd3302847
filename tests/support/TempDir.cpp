#include "tests/support/TempDir.h"

#include <stdlib.h>

#include <cstdio>
#include <random>
#include <stdexcept>
#include <system_error>

namespace testsupport {

TTempDir::TTempDir(const std::string& stem, const std::filesystem::path& parent) {
#if defined(_WIN32)
  // No mkdtemp: a random name, made only when nothing has it.
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "-%06x", random() & 0xFFFFFFu);
    const std::filesystem::path candidate = parent / (stem + suffix);
    std::error_code error;
    if (std::filesystem::create_directory(candidate, error)) {
      Folder = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder in " + parent.string());
#else
  std::string pattern = (parent / (stem + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary folder " + pattern);
  }
  Folder = pattern;
#endif
}

TTempDir::~TTempDir() {
  std::error_code error;
  std::filesystem::permissions(Folder, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, error);
  std::filesystem::remove_all(Folder, error);
}

}  // namespace testsupport
