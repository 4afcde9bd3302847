#include "platform/Files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace platform {
namespace {

namespace fs = std::filesystem;

std::string ErrnoText(int error) { return error != 0 ? std::strerror(error) : "unknown error"; }

bool WriteAll(int fd, std::span<const uint8_t> data, std::string& error) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = ErrnoText(errno);
      return false;
    }
    if (n == 0) {
      error = "nothing could be written";
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string FolderOf(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// The folder's own entry is synced, so that a rename in it survives a power cut.
void SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Writes data into the open file fd and syncs it; closes fd in any case.
bool WriteAndClose(int fd, std::span<const uint8_t> data, std::string& error) {
  bool ok = WriteAll(fd, data, error);
  if (ok && ::fsync(fd) != 0) {
    error = ErrnoText(errno);
    ok = false;
  }
  if (::close(fd) != 0 && ok) {
    error = ErrnoText(errno);
    ok = false;
  }
  return ok;
}

}  // namespace

std::string LinkTarget(const std::string& path) {
  fs::path current = path;
  // A loop of links ends somewhere; forty steps is what the kernel allows too.
  for (int step = 0; step < 40; ++step) {
    std::error_code code;
    if (!fs::is_symlink(fs::symlink_status(current, code))) break;
    const fs::path target = fs::read_symlink(current, code);
    if (code) break;
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  return current.string();
}

bool ReplaceFile(const std::string& path, std::span<const uint8_t> data, std::string& error) {
  const std::string target = LinkTarget(path);
  const std::string folder = FolderOf(target);
  struct stat existing {};
  // Only a file is ever replaced: never a folder, and never a device in its own folder.
  if (::stat(target.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
    error = S_ISDIR(existing.st_mode) ? "it is a folder" : "it is not a regular file";
    return false;
  }
  std::string temporary =
      (fs::path(folder) / ("." + fs::path(target).filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    error = "cannot create a file in " + folder + ": " + ErrnoText(errno);
    return false;
  }
  // Held while it is written: a later run tells a file of a killed process from one in use.
  ::flock(fd, LOCK_EX | LOCK_NB);
  // The new file gets the permissions a new file gets, or the old file's when there is one.
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0) {
    ::fchmod(fd, old.st_mode & 07777);
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
  }
  if (!WriteAndClose(fd, data, error)) {
    ::unlink(temporary.c_str());
    return false;
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    error = ErrnoText(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  SyncFolder(folder);
  return true;
}

bool PlaceNewFile(const std::string& path, std::span<const uint8_t> data, std::string& error,
                  bool& taken) {
  taken = false;
  const std::string folder = FolderOf(path);
  std::string temporary =
      (fs::path(folder) / ("." + fs::path(path).filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    error = "cannot create a file in " + folder + ": " + ErrnoText(errno);
    return false;
  }
  // Held while it is written: a later run tells a file of a killed process from one in use.
  ::flock(fd, LOCK_EX | LOCK_NB);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  if (!WriteAndClose(fd, data, error)) {
    ::unlink(temporary.c_str());
    return false;
  }
  int code = 0;
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    code = errno;
    // A file system without that rename: a hard link is only ever made where nothing is.
    if (code == EINVAL || code == ENOSYS || code == ENOTSUP) {
      code = ::link(temporary.c_str(), path.c_str()) == 0 ? 0 : errno;
    }
    ::unlink(temporary.c_str());
  }
  if (code != 0) {
    taken = code == EEXIST;
    error = taken ? "a file appeared there meanwhile" : ErrnoText(code);
    return false;
  }
  SyncFolder(folder);
  return true;
}

std::vector<std::string> RemoveStaleTemporaries(const std::string& path) {
  constexpr std::time_t kStaleSeconds = 60;
  std::vector<std::string> removed;
  const std::string prefix = "." + fs::path(path).filename().string() + ".";
  std::error_code code;
  for (fs::directory_iterator it(FolderOf(path), code), end; !code && it != end;
       it.increment(code)) {
    const std::string name = it->path().filename().string();
    // mkostemp's six characters after the prefix, and nothing else.
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string file = it->path().string();
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info {};
    const bool stale =
        ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
        std::time(nullptr) - info.st_mtime > kStaleSeconds && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (stale && ::unlink(file.c_str()) == 0) removed.push_back(file);
    ::close(fd);
  }
  return removed;
}

bool CreateNewFile(const std::string& path, std::span<const uint8_t> data, std::string& error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = ErrnoText(errno);
    return false;
  }
  if (!WriteAndClose(fd, data, error)) {
    ::unlink(path.c_str());
    return false;
  }
  SyncFolder(FolderOf(path));
  return true;
}

TReadResult ReadRegularFile(const std::string& path, size_t maxBytes, std::vector<uint8_t>& data,
                            std::string& error) {
  data.clear();
  error.clear();
  // Non-blocking, so that a FIFO or a device never holds the program up at its open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    // ENOTDIR: a part of the path is a file, so nothing can be there either.
    if (code == ENOENT || code == ENOTDIR) {
      std::error_code ignored;
      if (fs::is_symlink(fs::symlink_status(path, ignored))) {
        error = "it is a link to " + LinkTarget(path) + ", which does not exist";
      }
      return read_missing;
    }
    error = ErrnoText(code);
    return read_failed;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    error = ErrnoText(errno);
    ::close(fd);
    return read_failed;
  }
  if (!S_ISREG(info.st_mode)) {
    error = S_ISDIR(info.st_mode) ? "it is a folder" : "it is not a regular file";
    ::close(fd);
    return read_failed;
  }
  if (static_cast<uint64_t>(info.st_size) > maxBytes) {
    error = "it is larger than " + std::to_string(maxBytes) + " bytes";
    ::close(fd);
    return read_failed;
  }
  data.resize(static_cast<size_t>(info.st_size));
  size_t done = 0;
  // One byte more than the limit is asked for, so that a file that grew is caught.
  std::vector<uint8_t> extra(1);
  while (true) {
    uint8_t* into = done < data.size() ? data.data() + done : extra.data();
    const size_t room = done < data.size() ? data.size() - done : 1;
    const ssize_t n = ::read(fd, into, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = ErrnoText(errno);
      ::close(fd);
      data.clear();
      return read_failed;
    }
    if (n == 0) break;
    if (done >= data.size()) {
      error = "it changed while it was read";
      ::close(fd);
      data.clear();
      return read_failed;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  data.resize(done);
  return read_ok;
}

bool CanCreateIn(const std::string& folder, std::string& error) {
  if (::access(folder.c_str(), W_OK | X_OK) == 0) return true;
  error = ErrnoText(errno);
  return false;
}

bool MayReplace(const std::string& path, std::string& error) {
  // Root may write anything: a file without a write bit is read-only all the same.
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0222) == 0) {
    error = "it is read-only";
    return false;
  }
  if (::access(path.c_str(), W_OK) == 0 || errno == ENOENT) return true;
  error = ErrnoText(errno);
  return false;
}

}  // namespace platform
