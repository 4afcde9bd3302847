#pragma once
// The pages of a disk's directory as the result screen shows them, 40 columns a line: a head
// line (the DOS, its files, its free sectors, the page), then the entries, each its name, its
// sectors and its state, a damaged one in the map's bad colour.
// Trap: a disk without a DOS still has one page: its head line says so.
#include <cstdint>
#include <string>
#include <vector>

#include "archive/Contents.h"

namespace ui {

struct TDirectoryLine {
  std::string Text;  // at most 40 characters
  bool Damaged = false;
};

// The lines of every page, each page rows lines long at most (the head line among them); none
// when the contents were not looked at.
std::vector<std::vector<TDirectoryLine>> DirectoryPages(const archive::TDiskContents& contents,
                                                        size_t rows);

}  // namespace ui
