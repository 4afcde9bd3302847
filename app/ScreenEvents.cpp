// A transfer shown on the form's text screen.
#include "app/ScreenEvents.h"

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

void TScreenEvents::ShowMap(archive::TSectorStates& states, const sio::TDiskGeometry& geometry) {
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
  Screen.OverlayShown = false;
  if (Maps.Map() != nullptr) Maps.Map()->Visible = false;
}

void TScreenEvents::ShowResult(const std::function<uint8_t()>& getKey,
                               const archive::TDiskContents& contents, const std::string& verdict) {
  ui::TDiskMap* map = Maps.Map();
  if (map == nullptr) return;
  map->ShowLegend(Screen.GlyphTable);
  map->Visible = true;
  const std::vector<std::vector<ui::TDirectoryLine>> pages =
      ui::DirectoryPages(contents, kDirectoryRows);
  const ui::TConfig& config = **ConfigRef;
  for (size_t page = 0;; ++page) {
    Screen.ColouredRows.clear();
    if (page < pages.size()) {
      // The whole band, so that none of the log shows between the lines.
      for (uint8_t row = 0; row < kDirectoryRows; ++row) {
        const bool line = row < pages[page].size();
        const bool damaged = line && pages[page][row].Damaged;
        Screen.ColouredRows.push_back({static_cast<uint8_t>(kDirectoryTop + row),
                                       line ? pages[page][row].Text : std::string(),
                                       damaged ? config.BadColor : config.FontColor});
      }
    }
    if (!verdict.empty()) {
      Screen.ColouredRows.push_back(
          {kVerdictRow, verdict.substr(0, ui::TAtariScreen::kColumns), config.FontColor});
    }
    Screen.MarkDirty();
    const uint8_t key = getKey();
    if (key == 0 || page + 1 >= pages.size()) break;
  }
  Screen.ColouredRows.clear();
  map->HideLegend();
  map->Visible = false;
  Screen.MarkDirty();
}

}  // namespace app
