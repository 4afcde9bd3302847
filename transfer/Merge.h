#pragma once
// Merge: one image from several reads of one disk, each an image with the states its report
// gave: a sector good in any read is taken from the first read that got it; one that two reads
// got good with different bytes is a conflict (the first read's bytes kept, and listed); a
// sector no read got may come from a library copy that agrees with every sector read. The
// merged image gets a report of its own that says where each sector came from.
// Trap: every read must hold the same layout (sector count, size, short boot sectors); the
// merge refuses reads of another rather than guess which sectors are which.
#include <cstdint>
#include <string>
#include <vector>

#include "archive/Atr.h"
#include "archive/ImageReader.h"
#include "archive/Report.h"
#include "archive/SectorStates.h"

namespace transfer {

struct TMergeRead {
  std::string Name;  // as the report names it: the file name
  archive::TImageData Image;
  std::vector<archive::sectStatus> States;  // from sector 1, one per sector of the image
};

struct TMergeResult {
  std::vector<uint8_t> File;  // the merged image file
  archive::TRescueReport Report;
  uint32_t Conflicts = 0;
  uint32_t FromLibrary = 0;  // bad in every read, filled from the library's copy
  std::string LibraryCopy;   // that copy's path
  uint32_t Bad = 0;          // got by no read, nor by the library
};

// Merges reads (two or more) into an image of kind; library (image paths, may be empty) fills
// what none got. False with one line when the reads cannot be merged; problems gets one line
// for each library image that could not be read.
bool Merge(const std::vector<TMergeRead>& reads, archive::TImageKind kind,
           const std::vector<std::string>& library, TMergeResult& result,
           std::vector<std::string>& problems, std::string& error);

}  // namespace transfer
