// Linked into every test program: the user's data folder is one of the run's own, made when the
// program starts and removed when it ends, so that what a test adds to the catalog by default
// (a rescue in the window, say) never lands in the catalog of whoever runs the tests.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

class TOwnDataHome {
 public:
  TOwnDataHome() {
    std::string stem = (std::filesystem::temp_directory_path() / "pelmo-test-data-XXXXXX").string();
    if (::mkdtemp(stem.data()) == nullptr) return;
    Folder = stem;
    ::setenv("XDG_DATA_HOME", Folder.c_str(), 1);
  }
  ~TOwnDataHome() {
    if (Folder.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(Folder, ignored);
  }
  TOwnDataHome(const TOwnDataHome&) = delete;
  TOwnDataHome& operator=(const TOwnDataHome&) = delete;

 private:
  std::string Folder;
};

const TOwnDataHome kOwnDataHome;

}  // namespace
