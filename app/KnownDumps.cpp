#include "app/KnownDumps.h"

#include "archive/Dat.h"
#include "archive/ImageReader.h"

namespace app {

std::string KnownDumpLine(const std::string& folder, const std::string& image,
                          std::vector<std::string>& problems) {
  if (folder.empty()) return {};
  std::vector<std::string> files;
  std::string error;
  if (!archive::DatFilesIn(folder, files, error)) {
    problems.push_back("The lists of known dumps: " + error);
    return {};
  }
  std::vector<archive::TDat> dats;
  for (const std::string& file : files) {
    archive::TDat dat;
    if (archive::ReadDatFile(file, dat, error)) {
      dats.push_back(std::move(dat));
    } else {
      problems.push_back(error);
    }
  }
  if (dats.empty()) {
    if (problems.empty()) problems.push_back(folder + ": no DAT file (.dat, .xml) in it");
    return {};
  }
  archive::TImageData data;
  if (!archive::ReadImageFile(image, data, error)) {
    problems.push_back(error);
    return {};
  }
  const std::vector<archive::TDatMatch> matches =
      archive::FindInDats(dats, archive::DigestsOf(data));
  return matches.empty() ? "not in the lists: a new find" : "known dump: " + matches.front().Game;
}

}  // namespace app
