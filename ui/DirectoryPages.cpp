#include "ui/DirectoryPages.h"

#include <algorithm>

namespace ui {
namespace {

constexpr size_t kWidth = 40;
constexpr size_t kNameWidth = 24;

std::string Cut(std::string text, size_t width) {
  if (text.size() > width) text.resize(width);
  return text;
}

std::string EntryLine(const archive::TContentsEntry& entry) {
  std::string name = entry.Path + (entry.Directory ? "/" : "");
  // A long path keeps its end, where the file's own name is.
  if (name.size() > kNameWidth) name = "<" + name.substr(name.size() - (kNameWidth - 1));
  name.resize(kNameWidth, ' ');
  std::string sectors = std::to_string(entry.Sectors);
  sectors.insert(0, sectors.size() < 5 ? 5 - sectors.size() : 0, ' ');
  const std::string state = entry.Directory && !entry.Damaged() ? "DIR>"
                            : entry.Damaged()                   ? "damaged"
                                                                : "intact";
  return Cut(name + sectors + " " + state, kWidth);
}

}  // namespace

std::vector<std::vector<TDirectoryLine>> DirectoryPages(const archive::TDiskContents& contents,
                                                        size_t rows) {
  std::vector<std::vector<TDirectoryLine>> pages;
  if (!contents.Looked || rows < 2) return pages;
  if (contents.Dos.empty()) {
    pages.push_back(
        {{Cut("No DOS: " + contents.NotDos.substr(contents.NotDos.find(':') + 2), kWidth), false}});
    return pages;
  }
  const size_t perPage = rows - 1;
  const size_t count = std::max<size_t>(1, (contents.Entries.size() + perPage - 1) / perPage);
  for (size_t page = 0; page < count; ++page) {
    std::string head = contents.Dos + ", " + std::to_string(contents.Files()) + " files";
    if (contents.FreeKnown) head += ", " + std::to_string(contents.FreeSectors) + " free";
    if (count > 1) head += " " + std::to_string(page + 1) + "/" + std::to_string(count);
    std::vector<TDirectoryLine> lines = {{Cut(head, kWidth), false}};
    const size_t first = page * perPage;
    const size_t last = std::min(contents.Entries.size(), first + perPage);
    for (size_t i = first; i < last; ++i) {
      lines.push_back({EntryLine(contents.Entries[i]), contents.Entries[i].Damaged()});
    }
    pages.push_back(std::move(lines));
  }
  return pages;
}

}  // namespace ui
