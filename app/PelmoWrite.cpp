// The window's key W: the open dialog, the question, then the image written to the disk with
// its map on the form's screen.
#include <string>

#include "app/Pelmo.h"
#include "app/ScreenEvents.h"
#include "archive/ImageReader.h"
#include "platform/Dialogs.h"
#include "platform/Files.h"
#include "platform/System.h"
#include "sio/Tenfifty.h"
#include "transfer/Write.h"
#include "ui/AtariScreen.h"

namespace app {

void TPelmo::Write(size_t n) {
  const std::unique_ptr<sio::TTenfifty>& drive = Session().Drive(n);
  if (drive == nullptr) return;
  platform::TDialogs& dialogs = platform::Dialogs();
  OpenDialog1.Filter = "Atari image ATR, XFD|*.atr;*.xfd|All files|*";
  OpenDialog1.InitialDir = platform::CurrentDir();
  std::string path;
  if (!dialogs.ExecuteOpen(OpenDialog1, path)) return;
  if (HelpShown) {
    Screen->Clear();
    HelpShown = false;
  }
  archive::TImageData image;
  std::string error;
  if (!archive::ReadImageFile(path, image, error)) {
    Screen->Print("Can't write " + error, true);
    return;
  }
  if (image.Kind == archive::image_atx) {
    Screen->Print(archive::AtxWriteRefusal(path), true);
    return;
  }
  if (!archive::ImageWhole(image, error)) {
    Screen->Print("Can't write " + path + ": " + error, true);
    return;
  }
  sio::TDiskGeometry disk;
  bool hasPercom = false;
  const std::string name = transfer::DriveName(drive->DeviceId);
  if (!transfer::AskDiskFormat(*drive, disk, hasPercom)) {
    Screen->Print("The drive does not answer its status request: nothing written.", true);
    return;
  }
  if (transfer::IsWriteProtected(*drive)) {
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
  transfer::TWriteOptions options;
  options.Format = !fits;
  options.Verify = true;
  TScreenEvents events(*Screen, Session().ConfigRef(), LastMap);
  events.KeepStatusRows();
  transfer::TWriteContext context = Session().WriteContext(events, options);
  const transfer::TWriteResult result = transfer::Write(context, *drive, image);
  if (result.Outcome == transfer::write_completed) {
    // A build without a catalog says so once among the program's own lines, not on the screen.
    TCatalogKeeper& catalogue = Session().Catalogue;
    catalogue.Add(Session().WriteFacts(path, result, n),
                  [this, &catalogue](const std::string& line) {
                    if (catalogue.Available()) {
                      Screen->Print(line, true);
                    } else {
                      platform::StdOutLine(line);
                    }
                  });
  }
}

}  // namespace app
