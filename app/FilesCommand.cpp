// pelmo ls and pelmo extract: the files of an image, listed or copied out, without a drive.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/BatchCommands.h"
#include "app/BatchConsole.h"
#include "app/CommandLine.h"
#include "archive/ImageReader.h"
#include "dos/HostNames.h"
#include "dos/Volume.h"
#include "platform/Files.h"

namespace app {
namespace {

namespace fs = std::filesystem;

// The image's volume; false (with its one line said) for a file that is no disk image.
bool ReadVolumeOf(const std::string& path, dos::TVolume& volume) {
  archive::TImageData image;
  std::string error;
  if (!archive::ReadImageFile(path, image, error)) {
    Say(error);
    return false;
  }
  // An ATX image tells which sectors no copy of reads clean: the files over them are damaged.
  volume = dos::ReadVolume(image, dos::HealthOf(image.States, image.Kept));
  return true;
}

// The command line of command; 0 to go on, else the exit status (with its line, or the help).
int ReadFilesOptions(int argc, char** argv, TCommandSet command, TCommandLine& options,
                     std::string (*usage)()) {
  const std::string word(CommandWord(command));
  std::string error;
  if (!ReadCommandLine(argc, argv, command, options, error)) {
    Say(error + " (see pelmo " + word + " --help)");
    return batch_usage;
  }
  if (options.Help || options.Version) {
    std::fputs(options.Help ? usage().c_str() : VersionText().c_str(), stdout);
    return -1;
  }
  if (options.Image.empty()) {
    Say(word + " needs an image (see pelmo " + word + " --help)");
    return batch_usage;
  }
  return 0;
}

std::string Padded(std::string text, size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text;
}

std::string ListText(const dos::TVolume& volume, bool longForm) {
  size_t width = 12;
  for (const dos::TEntry& entry : volume.Entries) {
    width = std::max(width, entry.Path.size() + (entry.Directory ? 1 : 0));
  }
  std::string text;
  if (longForm) {
    text += volume.DosName + ": " + std::to_string(volume.Entries.size()) +
            (volume.Entries.size() == 1 ? " entry" : " entries") +
            (volume.FreeKnown ? ", " + std::to_string(volume.FreeSectors) + " free sectors" : "") +
            "\n";
    for (const std::string& problem : volume.Problems) text += "problem: " + problem + "\n";
  }
  for (const dos::TEntry& entry : volume.Entries) {
    std::string line = Padded(entry.Path + (entry.Directory ? "/" : ""), width) + "  ";
    const std::string size = entry.Directory ? "DIR>" : std::to_string(entry.Data.size());
    line += std::string(size.size() < 8 ? 8 - size.size() : 0, ' ') + size;
    if (longForm) {
      const std::string sectors = std::to_string(entry.Held.size());
      line += std::string(sectors.size() < 6 ? 6 - sectors.size() : 0, ' ') + sectors;
    }
    line += entry.Damaged() ? "  damaged" : "  intact";
    if (longForm && entry.Damaged()) line += ": " + entry.Damage();
    text += line + "\n";
  }
  return text;
}

std::string ListJson(const std::string& path, const dos::TVolume& volume) {
  nlohmann::ordered_json json;
  json["image"] = path;
  json["dos"] = volume.Kind == dos::dos_none ? nlohmann::ordered_json(nullptr)
                                             : nlohmann::ordered_json(volume.DosName);
  if (volume.Kind == dos::dos_none) json["not_dos"] = volume.NotDosLine();
  json["free_sectors"] =
      volume.FreeKnown ? nlohmann::ordered_json(volume.FreeSectors) : nlohmann::ordered_json();
  json["problems"] = volume.Problems;
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const dos::TEntry& entry : volume.Entries) {
    entries.push_back({{"path", entry.Path},
                       {"directory", entry.Directory},
                       {"bytes", entry.Data.size()},
                       {"sectors", entry.Held.size()},
                       {"state", entry.Damaged() ? "damaged" : "intact"},
                       {"bad_sectors", entry.Bad},
                       {"damage", entry.Damage()}});
  }
  json["entries"] = std::move(entries);
  // Names from the disk may hold any byte: they go out as they are, never refused.
  return json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

bool AnyDamaged(const dos::TVolume& volume) {
  return std::any_of(volume.Entries.begin(), volume.Entries.end(),
                     [](const dos::TEntry& entry) { return entry.Damaged(); });
}

std::string Folded(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// Whether entry is wanted for the names given: its path or a directory above it, in any case.
bool Wanted(const dos::TEntry& entry, const std::vector<std::string>& names,
            std::vector<bool>& matched) {
  if (names.empty()) return true;
  const std::string path = Folded(entry.Path);
  bool wanted = false;
  for (size_t i = 0; i < names.size(); ++i) {
    std::string name = Folded(names[i]);
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    if (path == name || path.rfind(name + "/", 0) == 0) {
      matched[i] = true;
      wanted = true;
    }
  }
  return wanted;
}

// Copies the entries of volume into a folder: each name made safe, a folder never entered
// through a link, a file never written through one.
class TExtraction {
 public:
  TExtraction(const dos::TVolume& volume, fs::path root) : Volume(volume), Root(std::move(root)) {
    Places.resize(volume.Entries.size());
    Made.assign(volume.Entries.size(), false);
    Failed.assign(volume.Entries.size(), false);
  }

  // Writes entry i (its folders above it first); the exit status it leaves.
  int Take(size_t i);

 private:
  // The host path of entry i relative to the root, given once.
  const std::string& Place(size_t i);
  bool MakeFolder(size_t i);

  const dos::TVolume& Volume;
  fs::path Root;
  dos::THostNames Names;
  std::vector<std::string> Places;
  std::vector<bool> Made;
  std::vector<bool> Failed;
};

const std::string& TExtraction::Place(size_t i) {
  if (Places[i].empty()) {
    const dos::TEntry& entry = Volume.Entries[i];
    const std::string folder =
        entry.Parent < 0 ? std::string() : Place(static_cast<size_t>(entry.Parent));
    Places[i] = (folder.empty() ? "" : folder + "/") + Names.Place(folder, entry.Name);
  }
  return Places[i];
}

bool TExtraction::MakeFolder(size_t i) {
  if (Made[i]) return true;
  if (Failed[i]) return false;
  const dos::TEntry& entry = Volume.Entries[i];
  if (entry.Parent >= 0 && !MakeFolder(static_cast<size_t>(entry.Parent))) {
    Failed[i] = true;
    return false;
  }
  const fs::path path = Root / platform::PathOf(Place(i));
  std::error_code code;
  const fs::file_status status = fs::symlink_status(path, code);
  if (fs::exists(status) && !fs::is_directory(status)) {
    Say(platform::TextOf(path) + " is in the way (" +
        (fs::is_symlink(status) ? "a link" : "not a folder") + "); " + entry.Path +
        " is not copied");
    Failed[i] = true;
    return false;
  }
  if (!fs::exists(status) && !fs::create_directory(path, code)) {
    Say(platform::TextOf(path) + " cannot be made: " + code.message());
    Failed[i] = true;
    return false;
  }
  Made[i] = true;
  return true;
}

int TExtraction::Take(size_t i) {
  const dos::TEntry& entry = Volume.Entries[i];
  if (entry.Directory) return MakeFolder(i) ? batch_all_read : batch_not_extracted;
  if (entry.Parent >= 0 && !MakeFolder(static_cast<size_t>(entry.Parent))) {
    return batch_not_extracted;
  }
  const fs::path path = Root / platform::PathOf(Place(i));
  const std::string shown = platform::TextOf(path);
  std::error_code code;
  const fs::file_status status = fs::symlink_status(path, code);
  // A link there is never followed: the file it names may lie anywhere.
  if (fs::is_symlink(status) || (fs::exists(status) && !fs::is_regular_file(status))) {
    Say(shown + " is in the way (" + (fs::is_symlink(status) ? "a link" : "not a file") + "); " +
        entry.Path + " is not copied");
    return batch_not_extracted;
  }
  std::string error;
  if (!platform::ReplaceFile(shown, entry.Data, error)) {
    Say(shown + " cannot be written: " + error);
    return batch_not_extracted;
  }
  std::printf("%s: %zu bytes to %s\n", entry.Path.c_str(), entry.Data.size(), shown.c_str());
  if (!entry.Damaged()) return batch_all_read;
  Say(entry.Path + " is damaged (" + entry.Damage() + "): the " +
      std::to_string(entry.Data.size()) + " bytes that could be followed are in " + shown);
  return batch_some_bad;
}

}  // namespace

std::string LsUsage() {
  return "Usage: pelmo ls IMAGE [--long] [--json]\n"
         "Lists the files of an ATR or XFD image as its DOS holds them (Atari DOS 2.0S and 2.5,\n"
         "MyDOS, SpartaDOS 2.x/3.x and SpartaDOS X): each file's path, its size in bytes (DIR>\n"
         "for a subdirectory) and its state, intact or damaged.\n"
         "\n" +
         OptionHelp(command_ls) +
         "\n"
         "Exit status: 0 every file intact; 1 a file is damaged, or the disk holds no DOS (the\n"
         "line says what its boot sector loads); 2 usage error; 4 the file is no disk image.\n";
}

std::string ExtractUsage() {
  return "Usage: pelmo extract IMAGE [FILE...] [--to DIR]\n"
         "Copies files out of an ATR or XFD image, byte for byte: every file, or those named.\n"
         "The disk's names are made safe for this system (no \"/\", no \"..\", no control\n"
         "characters; a second file of the same name gets a suffix, as GAME_2.COM); nothing is\n"
         "written outside DIR, and never through a link found in it. A damaged file is written\n"
         "with what could be followed of it, and a line says so.\n"
         "\n" +
         OptionHelp(command_extract) +
         "\n"
         "Exit status: 0 every file copied whole; 1 a file is damaged, a name matches no file, or\n"
         "the disk holds no DOS; 2 usage error; 4 the file is no disk image; 7 a file could not\n"
         "be written into DIR.\n";
}

int LsCommand(int argc, char** argv) {
  TCommandLine options;
  if (const int status = ReadFilesOptions(argc, argv, command_ls, options, LsUsage); status != 0) {
    return status < 0 ? batch_all_read : status;
  }
  dos::TVolume volume;
  if (!ReadVolumeOf(options.Image, volume)) return batch_not_written;
  if (options.ListJson) {
    std::fputs(ListJson(options.Image, volume).c_str(), stdout);
  } else if (volume.Kind == dos::dos_none) {
    std::printf("%s: %s\n", options.Image.c_str(), volume.NotDosLine().c_str());
  } else {
    std::fputs(ListText(volume, options.Long).c_str(), stdout);
  }
  return volume.Kind == dos::dos_none || AnyDamaged(volume) ? batch_some_bad : batch_all_read;
}

int ExtractCommand(int argc, char** argv) {
  TCommandLine options;
  if (const int status = ReadFilesOptions(argc, argv, command_extract, options, ExtractUsage);
      status != 0) {
    return status < 0 ? batch_all_read : status;
  }
  dos::TVolume volume;
  if (!ReadVolumeOf(options.Image, volume)) return batch_not_written;
  if (volume.Kind == dos::dos_none) {
    Say(options.Image + ": " + volume.NotDosLine() + "; no file to copy");
    return batch_some_bad;
  }
  const fs::path root = platform::PathOf(options.To.empty() ? "." : options.To);
  std::error_code code;
  if (!fs::is_directory(root, code) && !fs::create_directories(root, code)) {
    Say(platform::TextOf(root) + " cannot be made" + (code ? ": " + code.message() : ""));
    return batch_not_extracted;
  }
  TExtraction extraction(volume, root);
  std::vector<bool> matched(options.Files.size(), false);
  int status = batch_all_read;
  for (size_t i = 0; i < volume.Entries.size(); ++i) {
    if (!Wanted(volume.Entries[i], options.Files, matched)) continue;
    status = std::max(status, extraction.Take(i));
  }
  for (size_t i = 0; i < options.Files.size(); ++i) {
    if (matched[i]) continue;
    Say(options.Files[i] + ": no such file on " + options.Image);
    status = std::max<int>(status, batch_some_bad);
  }
  std::fflush(stdout);
  return status;
}

}  // namespace app
