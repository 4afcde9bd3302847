#include "transfer/Merge.h"

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <vector>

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

// Why reads cannot be merged (another layout, or a report of another size); empty when
// they can.
std::string LayoutProblem(const std::vector<TMergeRead>& reads) {
  const archive::TImageData& first = reads.front().Image;
  for (const TMergeRead& read : reads) {
    const archive::TImageData& image = read.Image;
    if (image.Counted != first.Counted || image.SectorSize != first.SectorSize ||
        image.ShortBootSectors != first.ShortBootSectors) {
      return read.Name + " holds " + std::to_string(image.Counted) + " sectors of " +
             std::to_string(image.SectorSize) + " bytes, " + reads.front().Name + " " +
             std::to_string(first.Counted) + " of " + std::to_string(first.SectorSize) +
             ": not reads of one disk";
    }
    if (read.States.size() != image.Counted) {
      return read.Name + ": its report tells of another number of sectors";
    }
  }
  return "";
}

// Sector n of the merged image set from bytes, with the state they make and where they came
// from.
void Take(archive::TAtr& image, archive::TRescueReport& report, uint16_t n,
          std::span<const uint8_t> bytes, const std::string& source) {
  image.WriteSector(bytes.data(), n);
  report.States[n - 1] = AllZero(bytes) ? archive::sect_empty_status : archive::sect_ok_status;
  report.Sources[n - 1] = source;
}

// Each sector from the first read that got it good; a later good read with other bytes is a
// conflict.
void TakeFromReads(const std::vector<TMergeRead>& reads, uint16_t total, archive::TAtr& image,
                   TMergeResult& result) {
  archive::TRescueReport& report = result.Report;
  for (uint16_t n = 1; n <= total; ++n) {
    size_t taken = reads.size();
    for (size_t r = 0; r < reads.size(); ++r) {
      const TMergeRead& read = reads[r];
      const auto bytes = read.Image.Sector(n);
      if (!archive::ReadWell(read.States[n - 1]) || bytes.empty()) continue;
      if (taken == reads.size()) {
        taken = r;
        Take(image, report, n, bytes, read.Name);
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
}

// The sectors no read got, from the first library copy that agrees with every sector read.
void FillFromLibrary(const std::vector<std::string>& library, archive::TImageKind kind,
                     uint16_t total, archive::TAtr& image, TMergeResult& result,
                     std::vector<std::string>& problems) {
  archive::TRescueReport& report = result.Report;
  archive::TImageData merged;
  std::string why;
  if (!archive::ReadImage(image.Image, kind, merged, why)) return;
  const std::vector<archive::TLibraryMatch> matches =
      archive::FindInLibrary(library, merged, report.States, problems);
  if (matches.empty()) return;
  archive::TImageData copy;
  if (!archive::ReadImageFile(matches.front().Path, copy, why)) return;
  result.LibraryCopy = matches.front().Path;
  for (uint16_t n = 1; n <= total; ++n) {
    if (report.States[n - 1] != archive::sect_bad_status) continue;
    Take(image, report, n, copy.Sector(n), "library: " + result.LibraryCopy);
    ++result.FromLibrary;
  }
}

uint32_t BadIn(const archive::TRescueReport& report) {
  return static_cast<uint32_t>(
      std::count(report.States.begin(), report.States.end(), archive::sect_bad_status));
}

// The merged image's report beside the sectors: its reads, layout, digests, contents, ending.
void Describe(const std::vector<TMergeRead>& reads, const sio::TDiskGeometry& geometry,
              archive::TImageKind kind, uint16_t total, const archive::TAtr& image,
              TMergeResult& result) {
  archive::TRescueReport& report = result.Report;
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
}

}  // namespace

bool Merge(const std::vector<TMergeRead>& reads, archive::TImageKind kind,
           const std::vector<std::string>& library, TMergeResult& result,
           std::vector<std::string>& problems, std::string& error) {
  if (reads.empty()) {
    error = "no read to merge";
    return false;
  }
  if (std::string problem = LayoutProblem(reads); !problem.empty()) {
    error = std::move(problem);
    return false;
  }
  const archive::TImageData& first = reads.front().Image;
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
  result.Report.States.assign(total, archive::sect_bad_status);
  result.Report.Sources.assign(total, "");
  TakeFromReads(reads, total, image, result);
  if (BadIn(result.Report) > 0 && !library.empty()) {
    FillFromLibrary(library, kind, total, image, result, problems);
  }
  result.Bad = BadIn(result.Report);
  Describe(reads, geometry, kind, total, image, result);
  result.File = image.Image;
  return true;
}

}  // namespace transfer
