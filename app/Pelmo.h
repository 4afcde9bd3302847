#pragma once
// TPelmo: the program's one form. It owns the session (the settings, the bus port, the drives),
// the text screen and the last transfer's sector map, plays the start-up pictures on its
// timer's first tick, then runs MainLoop as the application's idle handler: one pass per call,
// discovery, menu, rescue or write.
// Trap: handlers run inside one another (ticks and keys inside GetKey, discovery, the rescue and
// the write); a pass holds the idle lock so that it never starts inside itself.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/Session.h"
#include "platform/Application.h"
#include "platform/Dialogs.h"

namespace ui {
class TAtariScreen;
class TDiskMap;
}  // namespace ui

namespace app {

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
  platform::TApplication& App;
  std::unique_ptr<platform::TFormSurface> Surface;
  // First of the long-lived objects, so that it is released last: the screen and the maps read
  // its settings.
  std::unique_ptr<TSession> OwnedSession;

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
  // one of D2 to D4 that the session seeks).
  uint8_t InitDrives();
  // The same, as the run loop reads it.
  TDiscovery Discover();
  // Reads the disk in drive n (1 to 4) into an image the save dialog names.
  void rescue(size_t n);
  // Writes an image the open dialog chooses to the disk in drive n, once the user said Yes.
  void Write(size_t n);

  // Nobody sits at the program (headless): an image that cannot be written goes to another
  // file instead of a second save dialog, resuming is never asked, a result never waits.
  void SetUnattended(bool unattended) { Unattended = unattended; }

  TSession& Session() { return *OwnedSession; }
  platform::TFormSurface& Form() { return *Surface; }
  ui::TDiskMap* DiskMap() const { return LastMap.get(); }
  bool ShowingStatus() const { return ShowStatus; }
  bool StartingUp() const { return FirstTick; }
  uint8_t PendingKey() const { return LastKey; }

  // The form's published fields.
  platform::TSaveDialogOptions SaveDialog1;
  std::unique_ptr<ui::TAtariScreen> Screen;
  std::unique_ptr<platform::TTimer> Timer1;

 private:
  void PlayStartupSequence();
  void DrawSplash(const char* resource, bool turbo, uint32_t pauseMs);
  void InstallMainLoop();
  void Pass();
  // The menu's list of the drives found, when there is more than D1 on the bus.
  void ShowFoundDrives();
  // The status lines of the drives found beside D1's, on the bottom row.
  void ShowMoreStatus();
  // Runs one entry point of the platform: an error that leaves it is reported, not passed on.
  void Guarded(const std::function<void()>& body) { App.Guarded(body); }

  platform::TOpenDialogOptions OpenDialog1;
  uint8_t LastKey = 0;
  bool EscapeArmed = false;
  // While a disk is read, two Escapes stop the reading and leave the program running; the
  // first names where what was read goes.
  bool Reading = false;
  bool StopReading = false;
  std::string ReadingPartial;
  // The help page is on the screen: a reading clears it first.
  bool HelpShown = false;
  bool ShowStatus = false;
  // The last transfer's map, shown by Screen.
  std::unique_ptr<ui::TDiskMap> LastMap;
  bool FirstTick = true;
  const bool PlayStartup;
  bool Unattended = false;
};

}  // namespace app
