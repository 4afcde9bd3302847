// Writing an image back to a disk: the procedure shown on the form's screen, and the window's
// key W (the open dialog, the question, the writing with its map).
#include "app/writeback.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "app/ScreenLayout.h"
#include "app/main.h"
#include "archive/atr.h"
#include "platform/Files.h"
#include "platform/System.h"
#include "sio/atari.h"
#include "sio/tenfifty.h"
#include "ui/DiskMap.h"
#include "ui/atariscreen.h"
#include "ui/sounds.h"

namespace app {
namespace {

using namespace layout;

// The largest image file: 65535 sectors of 256 bytes and the header.
constexpr size_t kMaxImageBytes = 16 + 65535u * 256;

std::string ProgressLine(const archive::TWriteProgress& p) {
  char line[64];
  std::snprintf(line, sizeof line, "%s: %.2u/%.2u/%.4u/%.4u", p.Verifying ? "verify" : "write",
                unsigned{p.Track}, unsigned{p.Sector}, unsigned{p.N}, unsigned{p.Total});
  std::string text(line);
  text.resize(kProgressWidth, ' ');
  return text;
}

class TScreenWriteView final : public archive::TWriteView {
 public:
  TScreenWriteView(TPelmo& form, std::function<void(const archive::TWriteProgress&)> onProgress)
      : Form(form), Screen(*form.Screen), OnProgress(std::move(onProgress)) {}

  void Print(const std::string& text, bool newLine) override { Screen.Print(text, newLine); }
  void NewLine() override { Screen.NewLine(); }
  void KeepStatusRows() override { Screen.SetBottomLine(kScrollBottom); }
  void ShowMap(archive::TSectorStates& states, uint8_t sectorsPerTrack, uint8_t tracks) override {
    auto map = std::make_unique<ui::TDiskMap>(Form.ConfigRef, sectorsPerTrack, tracks, &states);
    Map = map.get();
    Screen.DiskMap = Map;
    Form.DiskMap = std::move(map);
    Map->Visible = true;
  }
  void ShowSectorBuffer(uint16_t bytesPerSector) override {
    Screen.OverlayWindow = {kOverlayLeft, kOverlayTop, kOverlayRight,
                            static_cast<uint8_t>(bytesPerSector / kOverlayBytesPerRow)};
    Screen.OverlayShown = true;
  }
  void Attempt(const archive::TWriteProgress& progress) override {
    Screen.PrintAt(ProgressLine(progress), kProgressColumn, kProgressRow, true);
    if (OnProgress) OnProgress(progress);
    ui::PlayDriveSound(progress.HighSpeed ? ui::snd_1050_turbo : ui::snd_1050_normal);
  }
  void Refresh() override { Screen.Compose(); }
  void SectorBuffer(const uint8_t* bytes, uint16_t n) override {
    for (uint16_t i = 0; i < n && i < archive::MaxRescueSectorSize; ++i) {
      const size_t row = kOverlayTop + i / kOverlayBytesPerRow;
      const size_t column = kOverlayLeft + i % kOverlayBytesPerRow;
      Screen.OverlayBuffer[row * ui::TAtariScreen::Columns + column] = bytes[i];
    }
  }
  void EndWriting(const archive::TWriteProgress& last) override {
    if (OnProgress) OnProgress(last);
    Screen.OverlayShown = false;
    if (Map != nullptr) Map->Visible = false;
  }

 private:
  TPelmo& Form;
  ui::TAtariScreen& Screen;
  std::function<void(const archive::TWriteProgress&)> OnProgress;
  ui::TDiskMap* Map = nullptr;
};

}  // namespace

bool LoadImage(const std::string& path, archive::TImageData& image, std::string& error) {
  std::vector<uint8_t> bytes;
  std::string why;
  const platform::TReadResult read = platform::ReadRegularFile(path, kMaxImageBytes, bytes, why);
  if (read != platform::read_ok) {
    error = path + ": " + (read == platform::read_missing && why.empty() ? "no such file" : why);
    return false;
  }
  const archive::TImageKind kind = archive::TAtr::KindOf(path);
  if (!archive::ReadImage(std::move(bytes), kind, image, why)) {
    error =
        path + ": not a usable " + (kind == archive::image_xfd ? "XFD" : "ATR") + " image: " + why;
    return false;
  }
  return true;
}

archive::TWriteResult RunWrite(TPelmo& form, sio::TTenfifty& drive,
                               const archive::TImageData& image, archive::TWriteOptions options,
                               std::function<void(const archive::TWriteProgress&)> onProgress) {
  TScreenWriteView view(form, std::move(onProgress));
  archive::TWriteContext context{form.App,         view,   *form.Atari, form.SectorStates,
                                 form.SpeedChoice, options};
  return archive::WriteDisk(context, drive, image);
}

void TPelmo::WriteImage(std::unique_ptr<sio::TTenfifty>& drive) {
  if (drive == nullptr) return;
  platform::TDialogs& dialogs = platform::Dialogs();
  OpenDialog1.Filter = "Atari image ATR, XFD|*.atr;*.xfd|All files|*";
  OpenDialog1.InitialDir = platform::CurrentDir();
  std::string path;
  if (!dialogs.ExecuteOpen(OpenDialog1, path)) return;
  archive::TImageData image;
  std::string error;
  if (!LoadImage(path, image, error)) {
    Screen->Print("Can't write " + error, true);
    return;
  }
  sio::TDiskGeometry disk;
  bool hasPercom = false;
  const std::string name = archive::DriveName(drive->DeviceId);
  if (!archive::AskDiskFormat(*drive, disk, hasPercom)) {
    Screen->Print("The drive does not answer its status request: nothing written.", true);
    return;
  }
  if (archive::IsWriteProtected(*drive)) {
    Screen->Print("The disk in " + name + " is write-protected: nothing written.", true);
    return;
  }
  // A disk of another format is formatted to the image's; the question says so.
  const bool fits = archive::ImageFits(disk, image);
  std::string message = "The disk in " + name + " (" + archive::FormatText(disk) + ")";
  message +=
      fits ? " will be overwritten with"
           : " will be formatted to " + archive::FormatText(image.Format) + " and overwritten with";
  message += "\n\r" + platform::TextOf(platform::PathOf(path).filename()) + "\n\rWrite it ?";
  if (dialogs.Question("Write ??", message, platform::TModalResult::mrNo) !=
      platform::TModalResult::mrYes) {
    return;
  }
  archive::TWriteOptions options;
  options.Format = !fits;
  options.Verify = true;
  RunWrite(*this, *drive, image, options, nullptr);
}

}  // namespace app
