#include "transfer/Merge.h"

#include <algorithm>

#include "archive/Library.h"
#include "dos/Volume.h"
#include "platform/Hash.h"

namespace transfer {
namespace {

using archive::sectStatus;

bool AllZero(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// The geometry the merged image is written in: the disk's format where the image has one that
// holds its sectors as they are (a 256-byte image may keep its boot sectors whole).
sio::TDiskGeometry GeometryOf(const archive::TImageData& image) {
  const bool same = image.Format.Tracks != 0 &&
                    image.Format.ShortBootSectors() == image.ShortBootSectors &&
                    image.Format.Total() == image.Counted;
  return same ? image.Format : image.Layout();
}

}  // namespace

bool Merge(const std::vector<TMergeRead>& reads, archive::TImageKind kind,
           const std::vector<std::string>& library, TMergeResult& result,
           std::vector<std::string>& problems, std::string& error) {
  if (reads.empty()) {
    error = "no read to merge";
    return false;
  }
  const archive::TImageData& first = reads.front().Image;
  for (const TMergeRead& read : reads) {
    const archive::TImageData& image = read.Image;
    if (image.Counted != first.Counted || image.SectorSize != first.SectorSize ||
        image.ShortBootSectors != first.ShortBootSectors) {
      error = read.Name + " holds " + std::to_string(image.Counted) + " sectors of " +
              std::to_string(image.SectorSize) + " bytes, " + reads.front().Name + " " +
              std::to_string(first.Counted) + " of " + std::to_string(first.SectorSize) +
              ": not reads of one disk";
      return false;
    }
    if (read.States.size() != image.Counted) {
      error = read.Name + ": its report tells of another number of sectors";
      return false;
    }
  }
  const sio::TDiskGeometry geometry = GeometryOf(first);
  if (kind == archive::image_xfd && geometry.SectorSize != 128) {
    error = "an XFD image holds 128-byte sectors only: these are of " +
            std::to_string(geometry.SectorSize);
    return false;
  }
  if (first.Counted > 65535) {
    error = "more sectors than an image holds";
    return false;
  }
  const auto total = static_cast<uint16_t>(first.Counted);
  archive::TAtr image(geometry, kind);
  result = TMergeResult{};
  archive::TRescueReport& report = result.Report;
  report.States.assign(total, archive::sect_bad_status);
  report.Sources.assign(total, "");
  for (uint16_t n = 1; n <= total; ++n) {
    size_t taken = reads.size();
    for (size_t r = 0; r < reads.size(); ++r) {
      const TMergeRead& read = reads[r];
      const auto bytes = read.Image.Sector(n);
      if (!archive::ReadWell(read.States[n - 1]) || bytes.empty()) continue;
      if (taken == reads.size()) {
        taken = r;
        image.WriteSector(bytes.data(), n);
        report.States[n - 1] =
            AllZero(bytes) ? archive::sect_empty_status : archive::sect_ok_status;
        report.Sources[n - 1] = read.Name;
        continue;
      }
      const auto kept = reads[taken].Image.Sector(n);
      if (!std::equal(kept.begin(), kept.end(), bytes.begin(), bytes.end())) {
        ++result.Conflicts;
        report.Conflicts.push_back("sector " + std::to_string(n) + ": " + reads[taken].Name +
                                   " and " + read.Name + " differ; " + reads[taken].Name +
                                   "'s bytes kept");
      }
    }
  }
  const auto bad = static_cast<uint32_t>(
      std::count(report.States.begin(), report.States.end(), archive::sect_bad_status));
  if (bad > 0 && !library.empty()) {
    archive::TImageData merged;
    std::string why;
    if (archive::ReadImage(image.Image, kind, merged, why)) {
      const std::vector<archive::TLibraryMatch> matches =
          archive::FindInLibrary(library, merged, report.States, problems);
      if (!matches.empty()) {
        archive::TImageData copy;
        if (archive::ReadImageFile(matches.front().Path, copy, why)) {
          result.LibraryCopy = matches.front().Path;
          for (uint16_t n = 1; n <= total; ++n) {
            if (report.States[n - 1] != archive::sect_bad_status) continue;
            const auto bytes = copy.Sector(n);
            image.WriteSector(bytes.data(), n);
            report.States[n - 1] =
                AllZero(bytes) ? archive::sect_empty_status : archive::sect_ok_status;
            report.Sources[n - 1] = "library: " + result.LibraryCopy;
            ++result.FromLibrary;
          }
        }
      }
    }
  }
  result.Bad = static_cast<uint32_t>(
      std::count(report.States.begin(), report.States.end(), archive::sect_bad_status));
  for (const TMergeRead& read : reads) report.MergedFrom.push_back(read.Name);
  report.Tracks = geometry.Tracks;
  report.SectorsPerTrack = geometry.SectorsPerTrack;
  report.BytesPerSector = geometry.SectorSize;
  report.Sides = geometry.Sides;
  report.Records.assign(total, archive::TSectorRecord{});
  report.Hashes = platform::HashesOf(image.Image);
  const size_t header = std::min(image.SectorPlace(1), image.Image.size());
  const std::span<const uint8_t> data = std::span(image.Image).subspan(header);
  report.DataHashes = platform::HashesOf(data);
  report.DataBytes = static_cast<uint32_t>(data.size());
  std::vector<bool> kept(total, false);
  report.Contents = dos::ContentsOfImage(image.Image, kind, dos::HealthOf(report.States, kept));
  report.Ending = result.Bad == 0 && result.Conflicts == 0 ? "merged whole"
                  : result.Bad == 0                        ? "merged, with conflicts"
                                                           : "merged, some sectors in no read";
  result.File = image.Image;
  return true;
}

}  // namespace transfer
