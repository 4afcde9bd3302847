#include "platform/System.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

namespace platform {

namespace {

class TMachineClock final : public TClockSource {
 public:
  TClockPoint Now() override { return std::chrono::steady_clock::now(); }
  void SleepUntil(TClockPoint t) override { std::this_thread::sleep_until(t); }
};

TMachineClock gMachineClock;
std::atomic<TClockSource*> gClock{&gMachineClock};

}  // namespace

void SetClock(TClockSource* clock) { gClock = clock != nullptr ? clock : &gMachineClock; }

TClockPoint Now() { return gClock.load()->Now(); }

void SleepUntil(TClockPoint t) { gClock.load()->SleepUntil(t); }

void Sleep(uint32_t milliseconds) { SleepUntil(Now() + std::chrono::milliseconds(milliseconds)); }

std::atomic<bool> gDiagnostics{true};

void SetDiagnostics(bool on) { gDiagnostics = on; }

bool DiagnosticsOn() { return gDiagnostics; }

void StdOutLine(std::string_view line) {
  if (!gDiagnostics) return;
  // The windowed program has nobody reading stdout; a failed write changes nothing.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string ExecutablePath() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "pelmo";
  return path.string();
}

std::string UserConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An XDG variable that is not absolute is to be ignored.
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  std::string base = home != nullptr && home[0] == '/' ? home : "";
  if (base.empty()) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
      base = found->pw_dir;
    }
  }
  return base.empty() ? std::string() : base + "/.config";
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

}  // namespace platform
