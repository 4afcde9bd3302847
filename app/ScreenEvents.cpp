// A transfer shown on the form's text screen.
#include "app/ScreenEvents.h"

#include <algorithm>
#include <cstdio>

#include "app/ScreenLayout.h"
#include "ui/DirectoryPages.h"
#include "ui/Sounds.h"

namespace app {
namespace {

using namespace layout;

// The first pass of a rescue has the line of old; a later one names the pass where the words
// were; a write names what it does. Each fills the row, so that nothing of a longer line stays.
std::string ProgressLine(const transfer::TProgress& p) {
  char line[64];
  if (p.Phase != transfer::phase_read) {
    std::snprintf(line, sizeof line, "%s: %.2u/%.2u/%.4u/%.4u",
                  p.Phase == transfer::phase_verify ? "verify" : "write", unsigned{p.Track},
                  unsigned{p.Sector}, unsigned{p.N}, unsigned{p.Total});
  } else if (p.Pass <= 1) {
    std::snprintf(line, sizeof line, "track/sector/of/total: %.2u/%.2u/%.4u/%.4u",
                  unsigned{p.Track}, unsigned{p.Sector}, unsigned{p.N}, unsigned{p.Total});
  } else {
    std::snprintf(line, sizeof line, "pass %u/%u: %.2u/%.2u/%.4u/%.4u", unsigned{p.Pass},
                  unsigned{p.Passes}, unsigned{p.Track}, unsigned{p.Sector}, unsigned{p.N},
                  unsigned{p.Total});
  }
  std::string text(line);
  text.resize(kProgressWidth, ' ');
  return text;
}

}  // namespace

void TScreenEvents::KeepStatusRows() { Screen.SetBottomLine(kScrollBottom); }

void TScreenEvents::Print(const std::string& text, bool newLine) {
  Screen.Print(text, newLine);
  if (!Ended) return;
  Pending += text;
  if (newLine) KeepResultLine();
}

void TScreenEvents::NewLine() {
  Screen.NewLine();
  if (Ended) KeepResultLine();
}

void TScreenEvents::KeepResultLine() {
  if (!Pending.empty()) ResultLines.push_back(Pending);
  Pending.clear();
}

void TScreenEvents::ShowMap(archive::TSectorStates& states, const sio::TDiskGeometry& geometry) {
  Ended = false;
  ResultLines.clear();
  Pending.clear();
  Screen.DiskMap = &Maps.Show(states, geometry);
  Screen.OverlayWindow = {kOverlayLeft, kOverlayTop, kOverlayRight,
                          static_cast<uint8_t>(geometry.SectorSize / kOverlayBytesPerRow)};
  Screen.OverlayShown = true;
}

void TScreenEvents::Attempt(const transfer::TProgress& progress) {
  Screen.PrintAt(ProgressLine(progress), kProgressColumn, kProgressRow, true);
  ui::PlayDriveSound(progress.HighSpeed ? ui::snd_1050_turbo : ui::snd_1050_normal);
}

void TScreenEvents::SectorBytes(std::span<const uint8_t> bytes) {
  for (size_t i = 0; i < bytes.size() && i < kOverlayBytes; ++i) {
    const size_t row = kOverlayTop + i / kOverlayBytesPerRow;
    const size_t column = kOverlayLeft + i % kOverlayBytesPerRow;
    Screen.OverlayBuffer[row * ui::TAtariScreen::kColumns + column] = bytes[i];
  }
}

void TScreenEvents::End(const transfer::TProgress& /*last*/) {
  Ended = true;
  Screen.OverlayShown = false;
  if (Maps.Map() != nullptr) Maps.Map()->Visible = false;
}

void TScreenEvents::ShowResult(const std::function<uint8_t()>& getKey,
                               const archive::TDiskContents& contents) {
  ui::TDiskMap* map = Maps.Map();
  if (map == nullptr) return;
  map->ShowLegend(Screen.GlyphTable);
  map->Visible = true;
  const ui::TConfig& config = **ConfigRef;
  // The band above the map: the result's lines, each wrapped at the screen's width, then the
  // directory's pages.
  std::vector<std::vector<ui::TDirectoryLine>> pages;
  std::vector<ui::TDirectoryLine> result;
  for (const std::string& line : ResultLines) {
    for (size_t at = 0; at < line.size(); at += ui::TAtariScreen::kColumns) {
      result.push_back({line.substr(at, ui::TAtariScreen::kColumns), false});
    }
  }
  for (size_t at = 0; at < result.size(); at += kDirectoryRows) {
    const size_t end = std::min(result.size(), at + kDirectoryRows);
    pages.emplace_back(result.begin() + static_cast<std::ptrdiff_t>(at),
                       result.begin() + static_cast<std::ptrdiff_t>(end));
  }
  bool first = true;
  for (auto& page : ui::DirectoryPages(contents, kDirectoryRows)) {
    // The directory's first page under the result's lines where the band holds both.
    const bool under =
        first && pages.size() == 1 && pages.front().size() + page.size() <= kDirectoryRows;
    first = false;
    if (under) {
      pages.front().insert(pages.front().end(), page.begin(), page.end());
    } else {
      pages.push_back(std::move(page));
    }
  }
  // The map and its legend cover rows kDirectoryRows to kProgressRow; the log beside and under
  // them is blanked, and the row below says where it is.
  const auto showRows = [&](const std::vector<ui::TDirectoryLine>* page) {
    Screen.ColouredRows.clear();
    for (uint8_t row = 0; row <= kProgressRow + 1; ++row) {
      const bool inBand = page != nullptr && row < kDirectoryRows && row < page->size();
      std::string text = inBand ? (*page)[row].Text : std::string();
      if (row == kProgressRow + 1) text = kBehindTheMap;
      const bool damaged = inBand && (*page)[row].Damaged;
      Screen.ColouredRows.push_back({static_cast<uint8_t>(kDirectoryTop + row), text,
                                     damaged ? config.BadColor : config.FontColor});
    }
    Screen.MarkDirty();
  };
  for (size_t page = 0;; ++page) {
    showRows(page < pages.size() ? &pages[page] : nullptr);
    const uint8_t key = getKey();
    if (key == 0 || page + 1 >= pages.size()) break;
  }
  Screen.ColouredRows.clear();
  map->HideLegend();
  map->Visible = false;
  Screen.MarkDirty();
}

}  // namespace app
