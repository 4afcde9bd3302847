// Reading a whole disk into an ATR image: the form hands its fields to the rescue procedure.
#include "app/rescue.h"

#include <memory>
#include <utility>

#include "app/main.h"
#include "archive/DiskMap.h"
#include "archive/atr.h"
#include "platform/Dialogs.h"
#include "sio/atari.h"
#include "sio/tenfifty.h"
#include "ui/atariscreen.h"

namespace app {

archive::TRescueResult RunRescue(TPelmo& form, sio::TTenfifty& drive, platform::TDialogs& dialogs,
                                 std::function<uint8_t()> getKey,
                                 std::function<void(const archive::TRescueProgress&)> onProgress) {
  platform::TSaveDialogOptions& save = form.SaveDialog1;
  save.DefaultExt = ".atr";
  save.Filter = "Atari image ATR|*.atr";
  save.PathMustExist = true;
  archive::TRescueContext context{
      form.App,      dialogs,      save,           *form.Screen,      *form.Atari,
      form.AtrImage, form.DiskMap, form.ConfigRef, std::move(getKey), std::move(onProgress)};
  return archive::Rescue(context, drive);
}

void TPelmo::rescue(std::unique_ptr<sio::TTenfifty>& drive) {
  if (drive == nullptr) return;
  RunRescue(
      *this, *drive, platform::Dialogs(), [this] { return GetKey(); }, nullptr);
}

}  // namespace app
