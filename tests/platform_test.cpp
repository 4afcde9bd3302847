#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Resources.h"
#include "platform/System.h"
#include "tests/support/TempDir.h"

TEST(Resources, MissingNameRaisesResourceNotFound) {
  EXPECT_THROW(platform::FindResource("NO_SUCH_RESOURCE"), platform::EResNotFound);
  EXPECT_FALSE(platform::HasResource("NO_SUCH_RESOURCE"));
}

TEST(System, FileExistsTellsFilesFromFolders) {
  EXPECT_TRUE(platform::FileExists(PELMO_SOURCE_DIR "/CMakeLists.txt"));
  EXPECT_FALSE(platform::FileExists(PELMO_SOURCE_DIR));
  EXPECT_FALSE(platform::FileExists(PELMO_SOURCE_DIR "/no-such-file"));
}

// The user's settings folder as the XDG rules give it: an absolute $XDG_CONFIG_HOME, else
// ~/.config from $HOME, else from the password database.
TEST(System, UserConfigDirFollowsTheXdgRules) {
  const auto keep = [](const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::optional<std::string>() : std::optional<std::string>(value);
  };
  const std::optional<std::string> xdg = keep("XDG_CONFIG_HOME");
  const std::optional<std::string> home = keep("HOME");
  ::setenv("XDG_CONFIG_HOME", "/tmp/settings here", 1);
  EXPECT_EQ(platform::UserConfigDir(), "/tmp/settings here");
  ::setenv("XDG_CONFIG_HOME", "relative/settings", 1);
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(platform::UserConfigDir(), "/home/someone/.config");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(platform::UserConfigDir(), "/home/someone/.config");
  ::unsetenv("HOME");
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(platform::UserConfigDir(), std::string(entry->pw_dir) + "/.config");
  for (const auto& [name, value] : {std::pair{"XDG_CONFIG_HOME", xdg}, std::pair{"HOME", home}}) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
}

// The folders the system's packages own, where a program is an installed one and its settings
// are the user's: the folder itself or any under it, component by component, as written.
TEST(System, SystemFoldersAreThePackagesOwnAndWhatLiesUnderThem) {
  const std::pair<const char*, bool> cases[] = {
      {"/usr/bin", true},
      {"/usr/local/bin", true},
      {"/usr", true},
      {"/opt/pelmo/bin", true},
      {"/opt", true},
      {"/bin", true},
      {"/sbin", true},
      {"/usr/lib/pelmo", true},
      {"/usr/bin/", true},
      {"/usrx/bin", false},
      {"/optional/bin", false},
      {"/home/me/pelmo", false},
      {"/tmp/x/root/usr/bin", false},
      {"/usr/../home/me", false},
      {"/", false},
      {"usr/bin", false},
      {"", false},
  };
  for (const auto& [folder, system] : cases) {
    EXPECT_EQ(platform::InSystemFolder(folder), system) << folder;
  }
  // This test's own binary lies in the build's folder: not an installed program.
  EXPECT_FALSE(platform::InstalledProgram());
}

TEST(Files, ReadRegularFileTellsNothingThereFromUnreadable) {
  testsupport::TTempDir dir("pelmo-files");
  std::ofstream(dir / "file") << "x";
  std::filesystem::create_symlink(dir / "nowhere", dir / "link");
  struct TCase {
    std::string Path;
    platform::TReadResult Result;
    bool Reason;  // a reason in error
  };
  const TCase cases[] = {
      {(dir / "missing").string(), platform::read_missing, false},
      // Nothing can be under a file: as missing as a name that is not there.
      {(dir / "file" / "below").string(), platform::read_missing, false},
      {(dir / "link").string(), platform::read_missing, true},
      {dir.string(), platform::read_failed, true},
  };
  for (const TCase& c : cases) {
    std::vector<uint8_t> data{1};
    std::string error = "stale";
    EXPECT_EQ(platform::ReadRegularFile(c.Path, 100, data, error), c.Result) << c.Path;
    EXPECT_EQ(!error.empty(), c.Reason) << c.Path << ": " << error;
    EXPECT_TRUE(data.empty()) << c.Path;
  }
}
