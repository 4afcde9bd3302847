#pragma once
// The application over the Win32 message loop: ProcessMessages dispatches what is queued (nested
// calls are fine; each timer ticks once in a call), timers are the thread's own SetTimer timers,
// and Run waits for messages and calls the idle handler each time the queue has been emptied.
// Trap: the idle handler runs from Run alone, never inside a nested ProcessMessages, a handler or
// a dialog's own loop; Terminate never posts WM_QUIT, which would also end a dialog still open.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Application.h"

namespace platform {

class TWin32Application;

// A SetTimer timer; its handler never runs inside itself and never lets an exception out.
class TWin32Timer final : public TTimer {
 public:
  explicit TWin32Timer(TWin32Application& app);
  ~TWin32Timer() override;
  TWin32Timer(const TWin32Timer&) = delete;
  TWin32Timer& operator=(const TWin32Timer&) = delete;

  void SetInterval(int milliseconds) override;
  void SetEnabled(bool enabled) override;
  bool Enabled() const override { return IsEnabled; }
  void SetOnTimer(std::function<void()> handler) override { OnTimer = std::move(handler); }

  // The tick of the system timer with this id, if it is one of ours.
  static void Tick(uintptr_t id);

 private:
  void Update();
  void Fire();

  TWin32Application& App;
  uintptr_t Id = 0;  // the system's timer, 0 while stopped
  int Interval = 1000;
  int RunningInterval = 0;
  bool IsEnabled = false;
  bool Firing = false;
  std::function<void()> OnTimer;
  std::shared_ptr<bool> Alive = std::make_shared<bool>(true);  // false once destroyed
};

class TWin32Application : public TApplication {
 public:
  TWin32Application();
  ~TWin32Application() override;
  TWin32Application(const TWin32Application&) = delete;
  TWin32Application& operator=(const TWin32Application&) = delete;

  void ProcessMessages() override;
  void Terminate() override { IsTerminated = true; }
  bool Terminated() const override { return IsTerminated; }

  void SetOnIdle(TIdleHandler handler) override { OnIdle = std::move(handler); }
  void IdleLock() override { ++LockCount; }
  void IdleUnlock() override;
  int IdleLockCount() const override { return LockCount; }

  // An error box (MessageBoxW, one OK button); the program goes on.
  void ReportError(const std::string& message) override;

  std::unique_ptr<TTimer> CreateTimer() override;
  std::unique_ptr<TFormSurface> CreateForm() override;

  // Until terminated: the messages, then the idle handler when due and not locked, else a wait
  // for the next message. Returns 0.
  int Run() override;

 protected:
  // The box itself; tests replace it.
  virtual void ShowErrorBox(const std::string& message);

 private:
  // Dispatches one message of a batch; false when there was none, or at the second tick of a
  // timer in the batch (ticked: the timers that ticked in it).
  bool DispatchOne(std::vector<uintptr_t>& ticked);

  bool IsTerminated = false;
  int LockCount = 0;
  bool InIdle = false;
  TIdleHandler OnIdle;
};

// A console that this process alone uses and shows its lines in (the program was started from
// the Start menu or the Explorer, not from a Command Prompt or with its output redirected) is let
// go, so that only the window shows.
void ReleaseOwnConsole();

// A line that ends the window program before its window: also in an error box when the console
// it went to is one of the program's own, which closes with it; else the console has it.
void ShowStartupError(const std::string& line);

}  // namespace platform
