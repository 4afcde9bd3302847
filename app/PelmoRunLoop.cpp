// The run loop: one pass per idle call. Discovery, then the problem or the drive menu (1 to 4
// read the disk of that drive, W writes an image to D1); ENTER ends the pass and the next idle
// call rescans.
#include <string>

#include "app/Pelmo.h"
#include "platform/System.h"
#include "sio/Tenfifty.h"
#include "ui/AtariScreen.h"

namespace app {
namespace {

constexpr uint32_t kPassPause = 200;
constexpr uint8_t kKeyEnter = 13;
constexpr uint8_t kKeySpace = 32;
constexpr uint8_t kKeyDrive1 = '1';
constexpr uint8_t kKeyWrite = 'W';
// The menu's keys beside the description's two lines.
constexpr const char* kMenuKeys = "1-4 read, W write, F1 help, ESC ESC end";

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
  Session().ReleaseDrives();

  TDiscovery result = Discover();
  auto tryAgain = [this] {
    Screen->Print("Press any key to try again.", true);
    GetKey();
  };
  if (result == discovery_no_interface) {
    tryAgain();
    return;
  }
  while (result == discovery_no_drive) {
    Screen->Print(
        "No drives found. Check connection and/or drives and press any key to search again.", true);
    GetKey();
    if (App.Terminated()) return;
    result = Discover();
    if (result == discovery_no_interface) {
      tryAgain();
      return;
    }
  }

  Screen->Clear();
  ShowStatus = true;
  ShowFoundDrives();
  for (;;) {
    Screen->NewLine();
    Screen->Print("Press drive number to read data", true);
    Screen->Print("or press ENTER to rescan", true);
    Screen->Print(kMenuKeys, true);
    const uint8_t key = GetKey();
    // A key that started a reading or a write, or ENTER, is not echoed after what it did.
    bool echo = true;
    if (key == kKeySpace) {
      Session().ResetDrives();
    } else if (key >= kKeyDrive1 && key < kKeyDrive1 + TSession::kDrives) {
      // The key of a drive that discovery did not find does nothing.
      const size_t n = key - kKeyDrive1 + 1;
      echo = !Session().Found(n);
      if (!echo) rescue(n);
    } else if (key == kKeyWrite || key == kKeyWrite + ('a' - 'A')) {
      echo = !Session().Found(1);
      if (!echo) Write(1);
    }
    if (App.Terminated()) return;
    if (key == kKeyEnter) return;
    if (echo) Screen->PutChar(key, true);
  }
}

void TPelmo::ShowFoundDrives() {
  if (!Session().FoundBesideD1()) return;
  for (size_t n = 1; n <= TSession::kDrives; ++n) {
    if (!Session().Found(n)) continue;
    Screen->Print("D" + std::to_string(n) + ": found. " + Session().Drive(n)->DensityText(), true);
  }
}

}  // namespace app
