#pragma once
// The application over Qt Widgets: ProcessMessages is processEvents() (nested calls are fine),
// the idle handler runs from a zero-interval timer, which fires once per pass of the event loop,
// and Terminate sets our own flag and asks the outermost loop to quit.
// Trap: the idle timer is suspended while the idle lock is held, while the handler or an error
// box runs, and after a call that left done true until the next event arrives, so that nested
// message processing never starts the handler inside itself and an idle program does not spin.
#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>

#include "platform/Application.h"

class QEvent;

namespace platform {

class TQtApplication;

// A QTimer whose handler never lets an exception into Qt's event loop.
class TQtTimer final : public TTimer {
 public:
  explicit TQtTimer(TQtApplication& app);
  ~TQtTimer() override;
  TQtTimer(const TQtTimer&) = delete;
  TQtTimer& operator=(const TQtTimer&) = delete;

  void SetInterval(int milliseconds) override;
  void SetEnabled(bool enabled) override;
  bool Enabled() const override { return IsEnabled; }
  void SetOnTimer(std::function<void()> handler) override { OnTimer = std::move(handler); }

 private:
  void Update();
  void Fire();

  TQtApplication& App;
  QTimer Timer;
  int Interval = 1000;
  bool IsEnabled = false;
  std::function<void()> OnTimer;
};

class TQtApplication : public TApplication {
 public:
  // Needs the QApplication to exist; does not own it.
  TQtApplication();
  ~TQtApplication() override;
  TQtApplication(const TQtApplication&) = delete;
  TQtApplication& operator=(const TQtApplication&) = delete;

  void ProcessMessages() override;
  void Terminate() override;
  bool Terminated() const override { return IsTerminated; }

  void SetOnIdle(TIdleHandler handler) override;
  void IdleLock() override;
  void IdleUnlock() override;
  int IdleLockCount() const override { return LockCount; }

  // An error box (critical, one OK button); the program goes on.
  void ReportError(const std::string& message) override;

  std::unique_ptr<TTimer> CreateTimer() override;
  std::unique_ptr<TFormSurface> CreateForm() override;

  // QApplication::exec() until terminated; returns 0.
  int Run() override;

  // Whether the idle timer is running now (for tests).
  bool IdleTimerActive() const { return IdleTimer.isActive(); }

 protected:
  // The box itself; tests replace it.
  virtual void ShowErrorBox(const std::string& message);

 private:
  class TActivityFilter;

  void UpdateIdleTimer();
  void IdleTimeout();
  void EventArrived(QObject* receiver, QEvent* event);

  bool IsTerminated = false;
  int LockCount = 0;
  bool InIdle = false;
  int ReportDepth = 0;
  bool WaitingForEvent = false;  // the last call left done true
  TIdleHandler OnIdle;
  QTimer IdleTimer;
  std::unique_ptr<TActivityFilter> Filter;
};

}  // namespace platform
