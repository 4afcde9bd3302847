#include "platform/System.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace platform {

std::string ExecutablePath() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "pelmo";
  return path.string();
}

namespace {

// $HOME, else the user's entry in the password database; empty when neither is absolute.
std::string HomeDir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return {};
}

// An XDG folder variable, else the folder below the home; an XDG variable that is not absolute
// is to be ignored.
std::string XdgDir(const char* variable, const char* belowHome) {
  const char* xdg = std::getenv(variable);
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const std::string base = HomeDir();
  return base.empty() ? base : base + belowHome;
}

}  // namespace

std::string UserConfigDir() { return XdgDir("XDG_CONFIG_HOME", "/.config"); }

std::string UserDataDir() { return XdgDir("XDG_DATA_HOME", "/.local/share"); }

std::string UserSettingsDir() {
  const std::string user = UserConfigDir();
  return user.empty() ? user : user + "/pelmo";
}

bool InSystemFolder(const std::string& folder) {
  const std::filesystem::path path = std::filesystem::path(folder).lexically_normal();
  if (!path.is_absolute()) return false;
  for (const char* system : {"/usr", "/opt", "/bin", "/sbin", "/lib"}) {
    const std::filesystem::path root(system);
    // Component by component: /usrx is not under /usr.
    if (std::mismatch(root.begin(), root.end(), path.begin(), path.end()).first == root.end()) {
      return true;
    }
  }
  return false;
}

bool InstalledProgram() {
  return InSystemFolder(std::filesystem::path(ExecutablePath()).parent_path().string());
}

bool WritableDir(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         ::access(path.c_str(), W_OK | X_OK) == 0;
}

std::string CurrentDir() {
  std::error_code error;
  auto path = std::filesystem::current_path(error);
  return error ? std::string(".") : path.string();
}

void EnsureStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open gives the lowest free descriptor: this one.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

bool FileExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

TArguments::TArguments(int argc, char** argv) {
  Texts.assign(argv, argv + argc);
  for (std::string& text : Texts) Pointers.push_back(text.data());
  Pointers.push_back(nullptr);
}

bool StdErrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

bool StdInIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

int StdErrColumns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace platform
