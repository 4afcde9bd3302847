#include "platform/System.h"

// clang-format off
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
// clang-format on
// windows.h names its own ReplaceFile so (ReplaceFileW); ours is platform::ReplaceFile.
#undef ReplaceFile
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cwchar>
#include <filesystem>

#include "platform/Files.h"
#include "platform/win32/Text.h"

namespace platform {

using win32::Narrow;
using win32::Widen;

namespace {

// Where the installer registers the folder it installed the program in (as the key's value).
constexpr wchar_t kInstallKey[] = L"Software\\Pelmo\\Pelmo";

// A folder's full name as two names of one folder compare: no "." or "..", no trailing
// backslash, and in one case (the system's file names are told apart without regard to case).
std::wstring ComparableFolder(const std::wstring& folder) {
  std::wstring full(MAX_PATH, L'\0');
  DWORD length =
      ::GetFullPathNameW(folder.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (length >= full.size()) {
    full.resize(length);
    length =
        ::GetFullPathNameW(folder.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  }
  full.resize(length < full.size() ? length : 0);
  while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
  if (!full.empty()) {
    ::CharUpperBuffW(full.data(), static_cast<DWORD>(full.size()));
  }
  return full;
}

}  // namespace

std::string ExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return "pelmo.exe";
    // A name that filled the buffer may have been cut short.
    if (length < path.size()) {
      path.resize(length);
      return Narrow(path);
    }
    path.resize(path.size() * 2);
  }
}

std::string UserConfigDir() {
  wchar_t* folder = nullptr;
  std::string path;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &folder))) {
    path = Narrow(folder);
  }
  ::CoTaskMemFree(folder);
  if (path.empty()) {
    const wchar_t* variable = ::_wgetenv(L"APPDATA");
    if (variable != nullptr) path = Narrow(variable);
  }
  return path;
}

std::string UserDataDir() {
  wchar_t* folder = nullptr;
  std::string path;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder))) {
    path = Narrow(folder);
  }
  ::CoTaskMemFree(folder);
  if (path.empty()) {
    const wchar_t* variable = ::_wgetenv(L"LOCALAPPDATA");
    if (variable != nullptr) path = Narrow(variable);
  }
  return path;
}

std::string UserSettingsDir() {
  const std::string user = UserConfigDir();
  return user.empty() ? user : TextOf(PathOf(user) / "Pelmo");
}

bool InSystemFolder(const std::string& folder) {
  const std::wstring path = ComparableFolder(PathOf(folder).wstring());
  if (path.empty()) return false;
  for (const wchar_t* variable : {L"ProgramFiles", L"ProgramFiles(x86)", L"ProgramW6432"}) {
    const wchar_t* value = ::_wgetenv(variable);
    if (value == nullptr || value[0] == L'\0') continue;
    const std::wstring system = ComparableFolder(value);
    // The folder itself, or one under it (C:\PROGRAM FILESX is not under C:\PROGRAM FILES).
    if (!system.empty() && path.compare(0, system.size(), system) == 0 &&
        (path.size() == system.size() || path[system.size()] == L'\\')) {
      return true;
    }
  }
  return false;
}

bool InstalledProgram() {
  const std::wstring program = ComparableFolder(PathOf(ExecutablePath()).parent_path().wstring());
  if (InSystemFolder(TextOf(PathOf(ExecutablePath()).parent_path()))) return true;
  // All users' install first, then the user's own.
  for (const HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    DWORD bytes = 0;
    if (::RegGetValueW(root, kInstallKey, nullptr, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) !=
        ERROR_SUCCESS) {
      continue;
    }
    std::wstring folder(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(folder.size() * sizeof(wchar_t));
    if (::RegGetValueW(root, kInstallKey, nullptr, RRF_RT_REG_SZ, nullptr, folder.data(), &bytes) !=
        ERROR_SUCCESS) {
      continue;
    }
    folder.resize(std::wcslen(folder.c_str()));
    if (!folder.empty() && ComparableFolder(folder) == program) return true;
  }
  return false;
}

bool WritableDir(const std::string& path) {
  std::string reason;
  return CanCreateIn(path, reason);
}

std::string CurrentDir() {
  std::error_code error;
  auto path = std::filesystem::current_path(error);
  return error ? std::string(".") : TextOf(path);
}

void EnsureStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::_get_osfhandle(fd) != -1 && ::_get_osfhandle(fd) != -2) continue;
    const int opened = ::_wopen(L"NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::_dup2(opened, fd);
      ::_close(opened);
    }
  }
  // The program's text is UTF-8; a console shows it as such only when told.
  ::SetConsoleOutputCP(CP_UTF8);
  // Keys and images are bytes: no line-end translation on the standard streams.
  ::_setmode(0, _O_BINARY);
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
}

bool FileExists(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(Widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

TArguments::TArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide != nullptr) {
    for (int i = 0; i < count; ++i) Texts.push_back(Narrow(wide[i]));
    ::LocalFree(wide);
  } else {
    Texts.assign(argv, argv + argc);
  }
  for (std::string& text : Texts) Pointers.push_back(text.data());
  Pointers.push_back(nullptr);
}

namespace {

// The console behind stderr, with its escape sequences turned on; nullptr when stderr is no
// console or the console cannot take them (before Windows 10), where the bar would show as junk.
HANDLE StdErrConsole() {
  const HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || ::GetConsoleMode(handle, &mode) == 0) {
    return nullptr;
  }
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0 &&
      ::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0) {
    return nullptr;
  }
  return handle;
}

}  // namespace

bool StdErrIsTerminal() { return StdErrConsole() != nullptr; }

bool StdInIsTerminal() {
  const HANDLE handle = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
         ::GetConsoleMode(handle, &mode) != 0;
}

int StdErrColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  const HANDLE console = StdErrConsole();
  if (console != nullptr && ::GetConsoleScreenBufferInfo(console, &info) != 0) {
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    if (columns > 0) return columns;
  }
  return 80;
}

}  // namespace platform
