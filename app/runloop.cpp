// The run loop: one pass per idle call. Discovery, then the problem or the drive menu (1 reads
// the disk, W writes an image to it); ENTER ends the pass and the next idle call rescans.
#include "app/main.h"
#include "platform/System.h"
#include "sio/atari.h"
#include "sio/protocol.h"
#include "sio/tenfifty.h"
#include "ui/atariscreen.h"

namespace app {
namespace {

constexpr uint32_t kPassPause = 200;
constexpr uint8_t kNoInterface = 255;
constexpr uint8_t kNoDrive = 0;
constexpr uint8_t kKeyEnter = 13;
constexpr uint8_t kKeySpace = 32;
constexpr uint8_t kKeyDrive1 = '1';
constexpr uint8_t kKeyWrite = 'W';

}  // namespace

void TPelmo::MainLoop(bool& /*done*/) {
  // Once the program is ending, no new pass begins.
  if (App.Terminated()) return;
  TIdleLockGuard lock(App);
  // Reported while the lock is still held, so that no pass starts under the error box.
  Guarded([this] { Pass(); });
}

void TPelmo::Pass() {
  platform::Sleep(kPassPause);
  for (auto& drive : Drives) drive.reset();

  uint8_t result = InitDrives();
  auto tryAgain = [this] {
    Screen->Print("Press any key to try again.", true);
    GetKey();
  };
  if (result == kNoInterface) {
    tryAgain();
    return;
  }
  while (result == kNoDrive) {
    Screen->Print(
        "No drives found. Check connection and/or drives and press any key to search again.", true);
    GetKey();
    if (App.Terminated()) return;
    result = InitDrives();
    if (result == kNoInterface) {
      tryAgain();
      return;
    }
  }

  Screen->Clear();
  ShowStatus = true;
  for (;;) {
    Screen->NewLine();
    Screen->Print("Press drive number to read data", true);
    Screen->Print("or press ENTER to rescan", true);
    const uint8_t key = GetKey();
    if (key == kKeySpace) {
      Atari->SetPokeyDivisor(sio::StandardDivisor);
      // A drive talked to at a high speed is back at the standard one too.
      if (Drives[1] != nullptr && Drives[1]->Speed().High()) Drives[1]->SetSpeed({});
      if (Drives[1] != nullptr && Drives[1]->DrivePresent) Drives[1]->GetStatus();
    } else if (key == kKeyDrive1) {
      rescue(Drives[1]);
    } else if (key == kKeyWrite || key == kKeyWrite + ('a' - 'A')) {
      WriteImage(Drives[1]);
    }
    if (App.Terminated()) return;
    Screen->PutChar(key, true);
    if (key == kKeyEnter) return;
  }
}

}  // namespace app
