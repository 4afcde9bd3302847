#include "app/PlatformScope.h"

#include "ui/Sounds.h"

namespace app {

TPlatformScope::TPlatformScope(platform::TApplication* app, platform::TDialogs* dialogs,
                               platform::TSoundOutput* sound, platform::TFtdiLibrary* ftdi) {
  platform::SetApp(app);
  platform::SetDialogs(dialogs);
  platform::SetSound(sound);
  platform::SetFtdi(ftdi);
  ui::ResumeDriveSounds();
}

TPlatformScope::~TPlatformScope() {
  ui::StopDriveSounds();
  platform::SetFtdi(nullptr);
  platform::SetSound(nullptr);
  platform::SetDialogs(nullptr);
  platform::SetApp(nullptr);
}

}  // namespace app
