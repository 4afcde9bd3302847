#include "archive/Contents.h"

#include <algorithm>

namespace archive {
namespace {

std::string Field(const std::string& name, const std::string& value) {
  std::string line = name + ":";
  line.resize(15, ' ');
  return line + value + "\n";
}

std::string EntryLine(const TContentsEntry& entry) {
  std::string line = "  " + entry.Path;
  if (entry.Directory) {
    line += "/: directory of " + std::to_string(entry.Sectors) +
            (entry.Sectors == 1 ? " sector" : " sectors");
  } else {
    line += ": " + std::to_string(entry.Bytes) + (entry.Bytes == 1 ? " byte in " : " bytes in ") +
            std::to_string(entry.Sectors) + (entry.Sectors == 1 ? " sector" : " sectors");
  }
  line += entry.Damaged() ? ", damaged: " + entry.Damage : ", intact";
  // Last on the line: a damage's reasons may hold commas of their own.
  if (!entry.Sha1.empty()) line += ", SHA-1 " + entry.Sha1;
  return line + "\n";
}

}  // namespace

uint32_t TDiskContents::Files() const {
  return static_cast<uint32_t>(
      std::count_if(Entries.begin(), Entries.end(), [](const auto& e) { return !e.Directory; }));
}

uint32_t TDiskContents::DamagedFiles() const {
  return static_cast<uint32_t>(
      std::count_if(Entries.begin(), Entries.end(), [](const auto& e) { return e.Damaged(); }));
}

std::string SectorList(const std::vector<uint16_t>& sectors) {
  std::string text;
  for (const uint16_t n : sectors) text += (text.empty() ? "" : ", ") + std::to_string(n);
  return text;
}

std::vector<std::string> ContentsLines(const TDiskContents& contents) {
  std::vector<std::string> lines;
  if (!contents.Looked || contents.Dos.empty()) return lines;
  std::string names;
  uint32_t damaged = 0;
  bool badInFiles = false;
  for (const TContentsEntry& entry : contents.Entries) {
    badInFiles = badInFiles || !entry.BadSectors.empty();
    if (!entry.Damaged()) continue;
    ++damaged;
    names += (names.empty() ? "" : ", ") + entry.Path + (entry.Directory ? "/" : "");
  }
  if (damaged > 0) {
    lines.push_back(std::to_string(damaged) +
                    (damaged == 1 ? " file damaged: " : " files damaged: ") + names);
  }
  if (!contents.BadInDos.empty()) {
    lines.push_back("bad sectors in the DOS's own sectors: " + SectorList(contents.BadInDos));
  } else if (!badInFiles && !contents.BadElsewhere.empty()) {
    lines.emplace_back("bad sectors in free space only");
  }
  return lines;
}

std::string ContentsText(const TDiskContents& contents) {
  if (!contents.Looked) return {};
  std::string text = "\nContents:\n";
  if (contents.Dos.empty()) return text + Field("DOS", "none (" + contents.NotDos + ")");
  text += Field("DOS", contents.Dos);
  if (contents.FreeKnown) {
    text +=
        Field("Free sectors", std::to_string(contents.FreeSectors) + " (as its tables count them)");
  }
  const uint32_t files = contents.Files();
  text += Field(
      "Files", std::to_string(files) + ", " + std::to_string(contents.DamagedFiles()) + " damaged");
  for (const TContentsEntry& entry : contents.Entries) text += EntryLine(entry);
  if (!contents.BadInDos.empty()) {
    text += Field("Bad in DOS", SectorList(contents.BadInDos) + " (boot, tables or directories)");
  }
  if (!contents.BadElsewhere.empty()) {
    text += Field("Bad, no file", SectorList(contents.BadElsewhere) + " (free space)");
  }
  for (const std::string& problem : contents.Problems) text += Field("Problem", problem);
  return text;
}

}  // namespace archive
