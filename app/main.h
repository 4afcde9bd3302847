#pragma once
// TPelmo: the program's one form. It owns the configuration, the bus port, the text screen and
// the drive objects, plays the start-up pictures on its timer's first tick, then runs MainLoop
// as the application's idle handler: one pass per call, discovery, menu, rescue.
// Trap: handlers run inside one another (ticks and keys inside GetKey, discovery and the rescue);
// a pass holds the idle lock so that it never starts inside itself.
#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "archive/rescue.h"
#include "platform/Application.h"
#include "platform/Dialogs.h"
#include "sio/protocol.h"
#include "ui/config.h"

namespace sio {
class TAtari;
class TTenfifty;
}  // namespace sio
namespace ui {
class TAtariScreen;
class TDiskMap;
}  // namespace ui
namespace archive {
class TAtr;
class TSectorStates;
}  // namespace archive

namespace app {

// The modem line of COMMAND as the INI's [Comm] section names it.
sio::TCommandWiring CommandWiring(const ui::TConfig& config);

// Holds the application's idle lock for a scope, whichever way the scope is left.
class TIdleLockGuard {
 public:
  explicit TIdleLockGuard(platform::TApplication& app) : App(app) { App.IdleLock(); }
  ~TIdleLockGuard() { App.IdleUnlock(); }
  TIdleLockGuard(const TIdleLockGuard&) = delete;
  TIdleLockGuard& operator=(const TIdleLockGuard&) = delete;

 private:
  platform::TApplication& App;
};

class TPelmo final : public platform::TFormEvents {
  // First, so that it is released last: the port, the screen and the drives read it.
  std::unique_ptr<ui::TConfig> OwnedConfig;

 public:
  // Creates the window (672 x 416 at 102, 134), runs FormCreate and shows the window.
  // playStartup false (headless): no start-up pictures; the first idle moment starts a pass.
  TPelmo(platform::TApplication& app, bool playStartup);
  ~TPelmo() override;
  TPelmo(const TPelmo&) = delete;
  TPelmo& operator=(const TPelmo&) = delete;

  // The form's events, as the platform delivers them. None of them lets an exception out: a
  // platform error goes to the application's error report.
  void FormKeyDown(uint16_t& key) override;
  void FormKeyPress(char& key) override;
  void FormClose() override;
  void FormMouseUp() override;

  void FormCreate();
  void Timer1Timer();

  // Waits for the next character key (typed after the wait began); 0 at once when terminating.
  uint8_t GetKey();
  void ShowHelp();

  // One pass of the run loop; the signature of the application's idle handler. done is left as
  // it comes. Reports a platform error that leaves the pass and releases the idle lock.
  void MainLoop(bool& done);
  // Drive discovery: 255 no usable interface, 0 no drive answered, 1 a drive answered (D1, or
  // one of D2 to D4 that Sought names).
  uint8_t InitDrives();
  // Reads the disk in drive into an ATR image; drive is a Drives entry and stays owned there.
  void rescue(std::unique_ptr<sio::TTenfifty>& drive);
  // Writes an image the open dialog chooses to the disk in drive, once the user said Yes.
  void WriteImage(std::unique_ptr<sio::TTenfifty>& drive);

  platform::TApplication& App;
  std::unique_ptr<platform::TFormSurface> Form;

  // The form's fields.
  std::unique_ptr<sio::TAtari> Atari;
  platform::TSaveDialogOptions SaveDialog1;
  platform::TOpenDialogOptions OpenDialog1;
  std::unique_ptr<ui::TAtariScreen> Screen;
  std::unique_ptr<platform::TTimer> Timer1;
  std::array<std::unique_ptr<sio::TTenfifty>, 5> Drives;  // D1..D4 at 1..4; 0 unused
  // The drives the last discovery found, and those it asks for besides D1 (the batch command
  // asks only for the drive it reads).
  std::array<bool, 5> Found{};
  std::array<bool, 5> Sought{false, true, true, true, true};
  uint8_t LastKey = 0;
  bool EscapeArmed = false;
  bool ShowStatus = false;
  archive::TAtr* AtrImage = nullptr;  // set only while a rescue runs; the rescue owns it
  // The sector states of the last rescue, then their picture, shown by Screen; the picture goes
  // first.
  std::unique_ptr<archive::TSectorStates> SectorStates;
  std::unique_ptr<ui::TDiskMap> DiskMap;
  ui::TConfig* Config = nullptr;  // a plain pointer field, so that ConfigRef can point at it
  ui::TConfigRef ConfigRef = nullptr;

  bool FirstTick = true;
  const bool PlayStartup;
  // Nobody sits at the program (headless): an image that cannot be written goes to another
  // file instead of a second save dialog.
  bool Unattended = false;
  // The speed a rescue reads at: the INI's [Rescue] Speed, or --speed.
  sio::TSpeedChoice SpeedChoice;
  // Passes, report, picture, resume: the INI's [Rescue] section and the command line.
  archive::TRescueOptions RescueOptions;
  // The kind of interface the bus runs on ("libftdi", "virtual", ...), for the rescue report.
  std::string InterfaceKind = "libftdi";

 private:
  void PlayStartupSequence();
  void DrawSplash(const char* resource, bool turbo, uint32_t pauseMs);
  void InstallMainLoop();
  void Pass();
  // Discovery after D1: D2 to D4 as Sought names them, each asked briefly; a drive found is one
  // line on the screen, one not found none.
  void FindMoreDrives(uint8_t& result);
  // The menu's list of the drives found, when there is more than D1 on the bus.
  void ShowFoundDrives();
  // Space in the menu: every drive found back at the standard speed, its status asked again.
  void ResetDrives();
  // The status lines of the drives found beside D1's, on the bottom row.
  void ShowMoreStatus();
  // Runs one entry point of the platform: an error that leaves it is reported, not passed on.
  void Guarded(const std::function<void()>& body) { App.Guarded(body); }
};

}  // namespace app
