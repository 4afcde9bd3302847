#pragma once
// Files that must never be left half written: a whole new content is written to a temporary file
// beside the target, synced, and renamed over it, so that the target holds either its old content
// or the new one. And the reading of small files from outside (an INI file, an image), which
// only takes a regular file and never blocks on a FIFO or a device.
// Every path is UTF-8 text; PathOf and TextOf cross to std::filesystem and back, which on Windows
// would otherwise read and give narrow names in the machine's code page.
// Trap: a target that is a symbolic link keeps the link; the file it points to is replaced.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The path that UTF-8 text names, and the UTF-8 text of a path.
std::filesystem::path PathOf(const std::string& text);
std::string TextOf(const std::filesystem::path& path);
// The regular files under folder, its subfolders too, whose extension is one of extensions
// (lower case, with the dot; the file's taken in any case), sorted; false with the line that says
// why when the folder cannot be walked.
bool FilesIn(const std::string& folder, std::initializer_list<std::string_view> extensions,
             std::vector<std::string>& files, std::string& error);

// Whether a new file can be made in folder: true, or false with a one-line reason (it is not
// there, not a folder, or not writable for this process).
bool CanCreateIn(const std::string& folder, std::string& error);

// Whether a file at path may be replaced: true when nothing is there or the file is writable;
// false with a one-line reason for a file the owner made read-only (a rename would replace it
// anyway, which the owner did not mean).
bool MayReplace(const std::string& path, std::string& error);

// Replaces the file at path with data: a temporary file in the same folder, written, flushed and
// fsynced, renamed over path, then the folder synced. False with a one-line reason in error when
// a step fails, or when path names something other than a file (a folder, a device); path is
// then untouched and no temporary file is left.
bool ReplaceFile(const std::string& path, std::span<const uint8_t> data, std::string& error);

// Puts data at path as ReplaceFile does (a temporary file beside it, synced, then moved), but
// never over anything there: when a file appeared at path meanwhile, false with taken set, and
// the file there untouched. False with a one-line reason when another step fails.
bool PlaceNewFile(const std::string& path, std::span<const uint8_t> data, std::string& error,
                  bool& taken);

// Writes data to a new file at path, failing if anything exists there already; synced like
// ReplaceFile. False with a one-line reason.
bool CreateNewFile(const std::string& path, std::span<const uint8_t> data, std::string& error);

// Removes the hidden temporary files that ReplaceFile and PlaceNewFile leave beside path when
// their process is killed (".NAME.XXXXXX"): only those of this user that no process holds and
// that were not written in the last minute. The files removed.
std::vector<std::string> RemoveStaleTemporaries(const std::string& path);

enum TReadResult : uint8_t { read_ok, read_missing, read_failed };

// Reads the whole regular file at path, of at most maxBytes. read_missing when nothing is there
// (a dangling link counts as nothing there: error says so); read_failed with a one-line reason
// for a folder, a FIFO, a device, a file larger than maxBytes or one that cannot be read.
TReadResult ReadRegularFile(const std::string& path, size_t maxBytes, std::vector<uint8_t>& data,
                            std::string& error);

// The file a path names once its symbolic links are followed (as far as they lead); the path
// itself when it is no link.
std::string LinkTarget(const std::string& path);

}  // namespace platform
