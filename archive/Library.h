#pragma once
// A library of known-good images (a folder of ATR and XFD files, its subfolders too), and the
// question whether one of them is a copy of a disk read with bad sectors: it is when it agrees
// with every sector the reading got good. The sectors' states of a read image come from its
// report beside it (NAME.txt); an image without one counts as good in every sector.
// Trap: images of another layout (sector count, size, short boot sectors) never agree, whatever
// their kind: an ATR and an XFD of one disk do.
#include <cstdint>
#include <string>
#include <vector>

#include "archive/ImageReader.h"
#include "archive/SectorStates.h"

namespace archive {

// Whether a sector's state says it was read well (good or empty).
inline bool ReadWell(sectStatus state) {
  return state == sect_ok_status || state == sect_empty_status;
}

// The ATR and XFD files (in any letter case) of a folder and its subfolders, sorted; false with
// one line when the folder cannot be listed.
bool ImageFilesIn(const std::string& folder, std::vector<std::string>& files, std::string& error);

// The states of the image at path read from its report beside it; every sector good when there
// is none. False with one line when the report cannot be read or is of another format.
bool StatesBeside(const std::string& path, const TImageData& image, std::vector<sectStatus>& states,
                  bool& reported, std::string& error);

struct TLibraryMatch {
  std::string Path;
  uint32_t Agreeing = 0;  // sectors read well here, the same there
  uint32_t Filled = 0;    // sectors not read well here, which the copy holds
};

// Whether copy agrees with image in every sector that states calls read well.
bool Agrees(const TImageData& image, const std::vector<sectStatus>& states, const TImageData& copy,
            TLibraryMatch& match);

// The library's images that agree with image, in file order; one whose own report beside it
// tells of bad sectors is passed by. The images that could not be read are told in problems,
// one line each.
std::vector<TLibraryMatch> FindInLibrary(const std::vector<std::string>& library,
                                         const TImageData& image,
                                         const std::vector<sectStatus>& states,
                                         std::vector<std::string>& problems);

// "matches lib/Foo.atr in all 708 good sectors; its copy holds the 12 bad ones".
std::string MatchText(const TLibraryMatch& match);

}  // namespace archive
