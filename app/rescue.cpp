// Reading a whole disk into an ATR image: the rescue procedure shown on the form's screen.
#include "app/rescue.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/ScreenLayout.h"
#include "app/main.h"
#include "archive/atr.h"
#include "platform/Files.h"
#include "platform/Png.h"
#include "platform/System.h"
#include "sio/atari.h"
#include "sio/tenfifty.h"
#include "ui/DiskMap.h"
#include "ui/MapPicture.h"
#include "ui/atariscreen.h"
#include "ui/sounds.h"

namespace app {
namespace {

using namespace layout;

// The first pass has the line of old; a later one names the pass where the words were, and
// fills the row so that nothing of the longer line stays.
std::string ProgressLine(const archive::TRescueProgress& p) {
  // The fields are zero-padded to keep the columns still: track 5, sector 7, 97 of 720 prints as
  // "05/07/0097/0720", with "pass 2/3: " in front in the second of three passes.
  char line[64];
  if (p.Pass <= 1) {
    std::snprintf(line, sizeof line, "track/sector/of/total: %.2u/%.2u/%.4u/%.4u",
                  unsigned{p.Track}, unsigned{p.Sector}, unsigned{p.N}, unsigned{p.Total});
  } else {
    std::snprintf(line, sizeof line, "pass %u/%u: %.2u/%.2u/%.4u/%.4u", unsigned{p.Pass},
                  unsigned{p.Passes}, unsigned{p.Track}, unsigned{p.Sector}, unsigned{p.N},
                  unsigned{p.Total});
  }
  std::string text(line);
  // This cuts a longer line as well as padding a shorter one, so the text is exactly
  // kProgressWidth wide.
  text.resize(kProgressWidth, ' ');
  return text;
}

}  // namespace

// getKey is called without a test and must hold a function. onProgress and onWriteFailure may be
// empty; they are tested before use.
TScreenRescueView::TScreenRescueView(
    ui::TAtariScreen& screen, ui::TConfigRef configRef, platform::TSaveDialogOptions& saveDialog,
    std::unique_ptr<ui::TDiskMap>& diskMap, platform::TDialogs& dialogs,
    std::function<uint8_t()> getKey,
    std::function<void(const archive::TRescueProgress&)> onProgress, TWriteFailure onWriteFailure,
    bool attended)
    : Screen(screen),
      ConfigRef(configRef),
      SaveDialog(saveDialog),
      DiskMap(diskMap),
      Dialogs(dialogs),
      Key(std::move(getKey)),
      OnProgress(std::move(onProgress)),
      OnWriteFailure(std::move(onWriteFailure)),
      Attended(attended) {}

// The settings are written into the dialog options on every call, so the folder follows the
// current directory. AskForAnotherFile sets none of them itself and opens its dialog with whatever
// the options it is given hold by then.
bool TScreenRescueView::ChooseFile(std::string& fileName) {
  SaveDialog.DefaultExt = ".atr";
  SaveDialog.Filter = "Atari image ATR|*.atr";
  SaveDialog.PathMustExist = true;
  SaveDialog.InitialDir = platform::CurrentDir();
  return Dialogs.ExecuteSave(SaveDialog, fileName);
}

bool TScreenRescueView::ConfirmOverwrite(const std::string& fileName) {
  // ENTER keeps the old image: replacing it is the step that cannot be undone.
  return Dialogs.Question("Overwrite ??", "File :" + fileName + " exists." + "\n\r" + "Overwrite ?",
                          platform::TModalResult::mrNo) == platform::TModalResult::mrYes;
}

uint8_t TScreenRescueView::GetKey() { return Key(); }

void TScreenRescueView::Print(const std::string& text, bool newLine) {
  Screen.Print(text, newLine);
}

void TScreenRescueView::NewLine() { Screen.NewLine(); }

void TScreenRescueView::KeepStatusRows() { Screen.SetBottomLine(kScrollBottom); }

// The view keeps a plain pointer to the map for its later steps, while DiskMap owns it. The
// pointer is taken before the move, which leaves the local one null.
void TScreenRescueView::ShowMap(archive::TSectorStates& states, uint8_t sectorsPerTrack,
                                uint8_t tracks) {
  auto map = std::make_unique<ui::TDiskMap>(ConfigRef, sectorsPerTrack, tracks, &states);
  Map = map.get();
  // The screen gets the new map before the old one is released on the next line; the other way
  // round it would for a moment point at a deleted map.
  Screen.DiskMap = Map;
  DiskMap = std::move(map);  // releases the previous run's map
  Map->Visible = true;
}

// The window's lower edge follows from the sector size: 256-byte sectors give twice the value of
// 128-byte ones.
void TScreenRescueView::ShowSectorBuffer(uint16_t bytesPerSector) {
  Screen.OverlayWindow = {kOverlayLeft, kOverlayTop, kOverlayRight,
                          static_cast<uint8_t>(bytesPerSector / kOverlayBytesPerRow)};
  Screen.OverlayShown = true;
}

void TScreenRescueView::Attempt(const archive::TRescueProgress& progress) {
  // Each attempt is written over the one before at the same place, which works because
  // ProgressLine returns the same width every time.
  Screen.PrintAt(ProgressLine(progress), kProgressColumn, kProgressRow, true);
  if (OnProgress) OnProgress(progress);
  ui::PlayDriveSound(progress.HighSpeed ? ui::snd_1050_turbo : ui::snd_1050_normal);
}

void TScreenRescueView::Refresh() { Screen.Compose(); }

// Lays the bytes out row by row: with w bytes to a row, byte w + 3 lands in the second row, fourth
// column. n is not checked against the overlay, so the caller must keep it to what fits below
// kOverlayTop.
void TScreenRescueView::SectorBuffer(const uint8_t* bytes, uint16_t n) {
  for (uint16_t i = 0; i < n; ++i) {
    const size_t row = kOverlayTop + i / kOverlayBytesPerRow;
    const size_t column = kOverlayLeft + i % kOverlayBytesPerRow;
    Screen.OverlayBuffer[row * ui::TAtariScreen::Columns + column] = bytes[i];
  }
}

// The map is only hidden, not released, because WritePicture and ShowResult still need it. It is
// null if the rescue ended before ShowMap.
void TScreenRescueView::EndReading(const archive::TRescueProgress& last) {
  if (OnProgress) OnProgress(last);
  Screen.OverlayShown = false;
  if (Map != nullptr) Map->Visible = false;
}

// True means that next holds another path to try; false gives up on writing. Without a handler the
// error is shown and the answer is false.
bool TScreenRescueView::WriteFailed(const std::string& path, const std::string& error,
                                    std::string& next) {
  if (!OnWriteFailure) {
    Dialogs.ShowError("Unable to write file \"" + path + "\": " + error);
    return false;
  }
  return OnWriteFailure(path, error, next);
}

bool TScreenRescueView::ConfirmResume(const std::string& partial) {
  // Nobody to ask: only --resume resumes.
  if (!Attended) return false;
  return Dialogs.Question("Resume ??",
                          "A partial image of an earlier reading is here:" + std::string("\n\r") +
                              partial + "\n\r" + "Read only the sectors it lacks ?") ==
         platform::TModalResult::mrYes;
}

// False has two meanings, told apart by error: empty when there was nothing to draw, filled when
// writing the PNG failed. That is why error is cleared first, whatever the caller left in it.
bool TScreenRescueView::WritePicture(const std::string& path,
                                     const std::vector<std::string>& caption, std::string& error) {
  error.clear();
  if (Map == nullptr) return false;
  // ConfigRef points at the form's pointer to the configuration, hence the two steps to reach it.
  const ui::TPicture picture = ui::DrawMapPicture(*Map, **ConfigRef, caption);
  // A format the map does not draw has no picture, and that is no failure.
  if (picture.Width == 0) return false;
  return platform::WritePng(path, picture.Width, picture.Height, picture.Pixels, error);
}

// Shows the finished map with its legend until a key comes; which key does not matter. Legend and
// map are then hidden again, and each change is followed by MarkDirty so that the screen is
// redrawn.
void TScreenRescueView::ShowResult() {
  if (!Attended || Map == nullptr) return;
  Map->ShowLegend(Screen.GlyphTable);
  Map->Visible = true;
  Screen.MarkDirty();
  Key();
  Map->HideLegend();
  Map->Visible = false;
  Screen.MarkDirty();
}

TWriteFailure AskForAnotherFile(platform::TDialogs& dialogs,
                                platform::TSaveDialogOptions& saveDialog) {
  // The handler keeps references, so the dialogs and the options must live as long as it does.
  return [&dialogs, &saveDialog](const std::string& path, const std::string& error,
                                 std::string& next) {
    dialogs.ShowError("Unable to write file \"" + path + "\": " + error);
    // There are two ways out: a file is chosen, or the user agrees to discard the image.
    // Cancelling the save dialog alone loses nothing, since answering anything but Yes to the
    // question opens it again.
    for (;;) {
      if (dialogs.ExecuteSave(saveDialog, next)) return true;
      if (dialogs.Question("Discard ??", std::string("The image read from the disk is not saved.") +
                                             "\n\r" + "Discard it ?") ==
          platform::TModalResult::mrYes) {
        return false;
      }
    }
  };
}

TWriteFailure FallBackToOtherFiles(std::function<void(const std::string&)> say) {
  namespace fs = std::filesystem;
  // std::function may be copied, and the shared list makes all copies remember the same tried
  // files. It is never emptied, so each rescue needs a handler of its own.
  auto tried = std::make_shared<std::vector<std::string>>();
  return [tried, say = std::move(say)](const std::string& path, const std::string& error,
                                       std::string& next) {
    // The candidates come from the first file that failed: the image's own name.
    if (tried->empty()) {
      const std::string partial = archive::PartialPath(path);
      // For "disk.partial.atr" the stem is "disk.partial" and its extension ".partial". The file
      // that failed is then itself a partial image, and offering that name again would be
      // pointless.
      const bool isPartial = platform::PathOf(path).stem().extension() == ".partial";
      if (!isPartial) tried->push_back("?" + partial);
      std::error_code code;
      const fs::path folder = fs::temp_directory_path(code);
      const fs::path name = platform::PathOf(path).filename();
      for (int i = 0; !code && i < 1000; ++i) {
        // A name of its own in the temporary folder, never one that is there already.
        const std::string suffix = i == 0 ? "" : "-" + std::to_string(i);
        // For "disk.atr" the name is "pelmo-disk.atr" at i = 0 and "pelmo-disk-1.atr" at i = 1.
        const fs::path candidate =
            folder / platform::PathOf("pelmo-" + platform::TextOf(name.stem()) + suffix +
                                      platform::TextOf(name.extension()));
        if (!fs::exists(fs::symlink_status(candidate, code)) && !code) {
          tried->push_back("?" + platform::TextOf(candidate));
          break;
        }
      }
    }
    // Candidates not tried yet carry a "?"; each is tried once.
    for (std::string& candidate : *tried) {
      if (candidate.empty() || candidate.front() != '?') continue;
      // The mark is removed in the list itself, so the next call passes over this candidate. By
      // then path is the candidate that failed, but the list is no longer empty and is not built
      // again from it.
      candidate.erase(0, 1);
      std::string line = path;
      line += " cannot be written (";
      line += error;
      line += "); trying ";
      line += candidate;
      say(line);
      next = candidate;
      return true;
    }
    // No marked candidate is left, so the caller is told to give up.
    say(path + " cannot be written (" + error + ")");
    return false;
  };
}

// Joins the form's parts to the rescue procedure. Form, screen and bus must exist already. The
// view and the context are locals, so they last only for this call, while the map and the sector
// states belong to the form and can still be shown afterwards.
archive::TRescueResult RunRescue(TPelmo& form, sio::TTenfifty& drive, platform::TDialogs& dialogs,
                                 std::function<uint8_t()> getKey,
                                 std::function<void(const archive::TRescueProgress&)> onProgress,
                                 TWriteFailure onWriteFailure, bool attended) {
  TScreenRescueView view(*form.Screen, form.ConfigRef, form.SaveDialog1, form.DiskMap, dialogs,
                         std::move(getKey), std::move(onProgress), std::move(onWriteFailure),
                         !form.Unattended && attended);
  // This is a copy: the interface and serial number filled in below are for this run and do not
  // change the form's options.
  archive::TRescueOptions options = form.RescueOptions;
  options.Interface = form.InterfaceKind;
  // The serial number is that of the device chosen by name, else that of the first device listed,
  // else empty.
  options.Serial = !form.Atari->ChosenSerial().empty() ? form.Atari->ChosenSerial()
                   : form.Atari->DeviceCount() > 0     ? form.Atari->DeviceSerial(0)
                                                       : std::string();
  archive::TRescueContext context{
      form.App, view, *form.Atari, form.AtrImage, form.SectorStates, form.SpeedChoice, options};
  return archive::Rescue(context, drive);
}

// No progress callback is passed, so Attempt and EndReading skip it. The final true does not by
// itself make the run attended: RunRescue also requires that the form is not Unattended.
void TPelmo::rescue(std::unique_ptr<sio::TTenfifty>& drive) {
  if (drive == nullptr) return;
  platform::TDialogs& dialogs = platform::Dialogs();
  // Nobody at a headless program answers a second save dialog: its image goes where the batch
  // command's would.
  RunRescue(
      *this, *drive, dialogs, [this] { return GetKey(); }, nullptr,
      Unattended ? FallBackToOtherFiles([](const std::string& line) {
        std::fprintf(stderr, "pelmo: %s\n", line.c_str());
      })
                 : AskForAnotherFile(dialogs, SaveDialog1),
      true);
}

}  // namespace app
