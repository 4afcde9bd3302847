#include "platform/Files.h"

#include <windows.h>
// windows.h names its own ReplaceFile so (ReplaceFileW); ours is platform::ReplaceFile.
#undef ReplaceFile

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>

#include "platform/win32/Text.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using win32::ErrorText;
using win32::Widen;

// A handle closed however the scope is left.
class THandle {
 public:
  explicit THandle(HANDLE handle) : Handle(handle) {}
  ~THandle() { Close(); }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  bool Valid() const { return Handle != INVALID_HANDLE_VALUE; }
  HANDLE Get() const { return Handle; }
  // False with the system's reason when closing fails.
  bool Close() {
    if (!Valid()) return true;
    const bool closed = ::CloseHandle(Handle) != 0;
    Handle = INVALID_HANDLE_VALUE;
    return closed;
  }

 private:
  HANDLE Handle;
};

bool Missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

bool WriteAll(HANDLE file, std::span<const uint8_t> data, std::string& error) {
  size_t done = 0;
  while (done < data.size()) {
    // WriteFile takes at most 4 GiB less one a call.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
    DWORD written = 0;
    if (::WriteFile(file, data.data() + done, chunk, &written, nullptr) == 0) {
      error = ErrorText(::GetLastError());
      return false;
    }
    if (written == 0) {
      error = "nothing could be written";
      return false;
    }
    done += written;
  }
  return true;
}

// Writes data into the open file and flushes it to the disk; closes the file in any case.
bool WriteAndClose(THandle& file, std::span<const uint8_t> data, std::string& error) {
  bool ok = WriteAll(file.Get(), data, error);
  if (ok && ::FlushFileBuffers(file.Get()) == 0) {
    error = ErrorText(::GetLastError());
    ok = false;
  }
  if (!file.Close() && ok) {
    error = ErrorText(::GetLastError());
    ok = false;
  }
  return ok;
}

std::string FolderOf(const std::string& path) {
  const fs::path parent = PathOf(path).parent_path();
  return parent.empty() ? std::string(".") : TextOf(parent);
}

// A name for a temporary file that no other process of ours picks at the same time.
std::wstring TemporaryName(const std::string& folder, const std::string& target, unsigned attempt) {
  static std::atomic<unsigned> counter{0};
  const unsigned long long stamp = ::GetTickCount64() ^ (uint64_t{::GetCurrentProcessId()} << 32);
  const std::string name = "." + TextOf(PathOf(target).filename()) + "." +
                           std::to_string(stamp + ++counter + attempt) + ".tmp";
  return (PathOf(folder) / PathOf(name)).wstring();
}

}  // namespace

std::string LinkTarget(const std::string& path) {
  fs::path current = PathOf(path);
  // A loop of links ends somewhere; forty steps is what Linux allows too.
  for (int step = 0; step < 40; ++step) {
    std::error_code code;
    if (!fs::is_symlink(fs::symlink_status(current, code))) break;
    const fs::path target = fs::read_symlink(current, code);
    if (code) break;
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  return TextOf(current);
}

bool ReplaceFile(const std::string& path, std::span<const uint8_t> data, std::string& error) {
  const std::string target = LinkTarget(path);
  const std::wstring wideTarget = Widen(target);
  const std::string folder = FolderOf(target);
  const DWORD attributes = ::GetFileAttributesW(wideTarget.c_str());
  const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
  // Only a file is ever replaced: never a folder.
  if (exists && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    error = "it is a folder";
    return false;
  }
  std::wstring temporary;
  HANDLE created = INVALID_HANDLE_VALUE;
  for (unsigned attempt = 0; attempt < 100 && created == INVALID_HANDLE_VALUE; ++attempt) {
    temporary = TemporaryName(folder, target, attempt);
    created = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    if (created == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (created == INVALID_HANDLE_VALUE) {
    error = "cannot create a file in " + folder + ": " + ErrorText(::GetLastError());
    return false;
  }
  THandle file(created);
  if (!WriteAndClose(file, data, error)) {
    ::DeleteFileW(temporary.c_str());
    return false;
  }
  // ReplaceFileW keeps the old file's attributes and security, as a rename on Linux keeps
  // none but we copy the old mode; where it cannot be used, a rename written through.
  if (exists && ::ReplaceFileW(wideTarget.c_str(), temporary.c_str(), nullptr,
                               REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != 0) {
    return true;
  }
  if (::MoveFileExW(temporary.c_str(), wideTarget.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
    error = ErrorText(::GetLastError());
    ::DeleteFileW(temporary.c_str());
    return false;
  }
  return true;
}

bool PlaceNewFile(const std::string& path, std::span<const uint8_t> data, std::string& error,
                  bool& taken) {
  taken = false;
  const std::wstring wideTarget = Widen(path);
  const std::string folder = FolderOf(path);
  std::wstring temporary;
  HANDLE created = INVALID_HANDLE_VALUE;
  for (unsigned attempt = 0; attempt < 100 && created == INVALID_HANDLE_VALUE; ++attempt) {
    temporary = TemporaryName(folder, path, attempt);
    created = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    if (created == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (created == INVALID_HANDLE_VALUE) {
    error = "cannot create a file in " + folder + ": " + ErrorText(::GetLastError());
    return false;
  }
  THandle file(created);
  if (!WriteAndClose(file, data, error)) {
    ::DeleteFileW(temporary.c_str());
    return false;
  }
  // Without MOVEFILE_REPLACE_EXISTING the move fails on a file that appeared meanwhile.
  if (::MoveFileExW(temporary.c_str(), wideTarget.c_str(), MOVEFILE_WRITE_THROUGH) == 0) {
    const DWORD code = ::GetLastError();
    ::DeleteFileW(temporary.c_str());
    taken = code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS;
    error = taken ? "a file appeared there meanwhile" : ErrorText(code);
    return false;
  }
  return true;
}

std::vector<std::string> RemoveStaleTemporaries(const std::string& path) {
  constexpr auto kStale = std::chrono::minutes(1);
  std::vector<std::string> removed;
  const std::string prefix = "." + TextOf(PathOf(path).filename()) + ".";
  std::error_code code;
  for (fs::directory_iterator it(PathOf(FolderOf(path)), code), end; !code && it != end;
       it.increment(code)) {
    // TemporaryName's digits between the prefix and ".tmp".
    const std::string name = TextOf(it->path().filename());
    if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - 4, 4, ".tmp") != 0 ||
        !std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end() - 4,
                     [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    std::error_code timeCode;
    const auto written = fs::last_write_time(it->path(), timeCode);
    if (timeCode || fs::file_time_type::clock::now() - written < kStale) continue;
    // A file its writer holds open cannot be deleted: it opened it without sharing.
    if (::DeleteFileW(it->path().wstring().c_str()) != 0) removed.push_back(TextOf(it->path()));
  }
  return removed;
}

bool CreateNewFile(const std::string& path, std::span<const uint8_t> data, std::string& error) {
  const std::wstring wide = Widen(path);
  THandle file(::CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) {
    error = ErrorText(::GetLastError());
    return false;
  }
  if (!WriteAndClose(file, data, error)) {
    ::DeleteFileW(wide.c_str());
    return false;
  }
  return true;
}

TReadResult ReadRegularFile(const std::string& path, size_t maxBytes, std::vector<uint8_t>& data,
                            std::string& error) {
  data.clear();
  error.clear();
  const std::wstring wide = Widen(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    if (Missing(code)) {
      std::error_code ignored;
      if (fs::is_symlink(fs::symlink_status(PathOf(path), ignored))) {
        error = "it is a link to " + LinkTarget(path) + ", which does not exist";
      }
      return read_missing;
    }
    error = ErrorText(code);
    return read_failed;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    error = "it is a folder";
    return read_failed;
  }
  // Shared for writing too: a file another program holds open can still be read.
  THandle file(::CreateFileW(wide.c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) {
    const DWORD code = ::GetLastError();
    if (Missing(code)) return read_missing;
    error = ErrorText(code);
    return read_failed;
  }
  // A device or a pipe (NUL, COM1, \\.\pipe\...) is no file to read whole.
  if (::GetFileType(file.Get()) != FILE_TYPE_DISK) {
    error = "it is not a regular file";
    return read_failed;
  }
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(file.Get(), &size) == 0) {
    error = ErrorText(::GetLastError());
    return read_failed;
  }
  if (static_cast<uint64_t>(size.QuadPart) > maxBytes) {
    error = "it is larger than " + std::to_string(maxBytes) + " bytes";
    return read_failed;
  }
  data.resize(static_cast<size_t>(size.QuadPart));
  size_t done = 0;
  // One byte more than the size is asked for, so that a file that grew is caught.
  uint8_t extra = 0;
  while (true) {
    uint8_t* into = done < data.size() ? data.data() + done : &extra;
    const DWORD room =
        done < data.size() ? static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30)) : 1;
    DWORD got = 0;
    if (::ReadFile(file.Get(), into, room, &got, nullptr) == 0) {
      error = ErrorText(::GetLastError());
      data.clear();
      return read_failed;
    }
    if (got == 0) break;
    if (done >= data.size()) {
      error = "it changed while it was read";
      data.clear();
      return read_failed;
    }
    done += got;
  }
  data.resize(done);
  return read_ok;
}

bool CanCreateIn(const std::string& folder, std::string& error) {
  const std::wstring wide = Widen(folder);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    error = ErrorText(::GetLastError());
    return false;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    error = "it is not a folder";
    return false;
  }
  // Windows' rights are access lists that no mode bits summarise: a file made and dropped at
  // once is the check that agrees with them.
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const std::wstring probe = TemporaryName(folder, "pelmo-probe", attempt);
    const HANDLE file = ::CreateFileW(
        probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
        FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      ::CloseHandle(file);
      return true;
    }
    if (::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  error = ErrorText(::GetLastError());
  return false;
}

bool MayReplace(const std::string& path, std::string& error) {
  const DWORD attributes = ::GetFileAttributesW(Widen(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0) {
    return true;
  }
  error = "the file is read-only";
  return false;
}

}  // namespace platform
