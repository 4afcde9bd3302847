#include "archive/Library.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "archive/Atr.h"
#include "archive/Report.h"
#include "platform/Files.h"

namespace archive {

bool ImageFilesIn(const std::string& folder, std::vector<std::string>& files, std::string& error) {
  std::error_code ec;
  if (!std::filesystem::is_directory(platform::PathOf(folder), ec)) {
    error = folder + ": no such folder";
    return false;
  }
  return platform::FilesIn(folder, {".atr", ".xfd"}, files, error);
}

bool StatesBeside(const std::string& path, const TImageData& image, std::vector<sectStatus>& states,
                  bool& reported, std::string& error) {
  const std::string report = BesideImage(path, ".txt");
  std::vector<uint8_t> text;
  std::string why;
  reported = false;
  const platform::TReadResult read = platform::ReadRegularFile(report, 1 << 22, text, why);
  if (read == platform::read_missing && why.empty()) {
    states.assign(image.Counted, sect_ok_status);
    return true;
  }
  uint8_t tracks = 0;
  uint16_t perTrack = 0;
  uint16_t bytes = 0;
  uint8_t sides = 1;
  if (read != platform::read_ok || !ReadReportStates(std::string(text.begin(), text.end()), tracks,
                                                     perTrack, bytes, sides, states, why)) {
    error = report + ": " + why;
    return false;
  }
  if (states.size() != image.Counted || bytes != image.SectorSize) {
    error = report + ": it tells of " + std::to_string(states.size()) + " sectors of " +
            std::to_string(bytes) + " bytes, the image holds " + std::to_string(image.Counted) +
            " of " + std::to_string(image.SectorSize);
    return false;
  }
  reported = true;
  return true;
}

bool Agrees(const TImageData& image, const std::vector<sectStatus>& states, const TImageData& copy,
            TLibraryMatch& match) {
  if (copy.Counted != image.Counted || copy.SectorSize != image.SectorSize ||
      copy.ShortBootSectors != image.ShortBootSectors || copy.Complete != copy.Counted) {
    return false;
  }
  match.Agreeing = 0;
  match.Filled = 0;
  for (uint32_t n = 1; n <= image.Counted; ++n) {
    const bool good = n <= states.size() && ReadWell(states[n - 1]) && n <= image.Complete;
    if (!good) {
      ++match.Filled;
      continue;
    }
    const auto ours = image.Sector(static_cast<uint16_t>(n));
    const auto theirs = copy.Sector(static_cast<uint16_t>(n));
    if (!std::equal(ours.begin(), ours.end(), theirs.begin(), theirs.end())) return false;
    ++match.Agreeing;
  }
  return match.Agreeing > 0;
}

std::vector<TLibraryMatch> FindInLibrary(const std::vector<std::string>& library,
                                         const TImageData& image,
                                         const std::vector<sectStatus>& states,
                                         std::vector<std::string>& problems) {
  std::vector<TLibraryMatch> matches;
  for (const std::string& path : library) {
    TImageData copy;
    std::string error;
    if (!ReadImageFile(path, copy, error)) {
      problems.push_back(error);
      continue;
    }
    // A copy whose own report tells of bad sectors is no known-good image, whatever its folder.
    std::vector<sectStatus> own;
    bool reported = false;
    if (StatesBeside(path, copy, own, reported, error) && reported &&
        !std::all_of(own.begin(), own.end(), ReadWell)) {
      continue;
    }
    TLibraryMatch match;
    match.Path = path;
    if (Agrees(image, states, copy, match)) matches.push_back(std::move(match));
  }
  return matches;
}

std::string MatchText(const TLibraryMatch& match) {
  std::string text =
      "matches " + match.Path + " in all " + std::to_string(match.Agreeing) + " good sectors";
  if (match.Filled > 0) {
    text += "; its copy holds the " + std::to_string(match.Filled) +
            (match.Filled == 1 ? " bad one" : " bad ones");
  }
  return text;
}

}  // namespace archive
