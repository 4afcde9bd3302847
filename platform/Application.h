#pragma once
// The application object: message processing, termination, the idle handler with its counted
// lock, and the report of unhandled errors. One process-wide instance, installed at start-up.
// Trap: handlers run inside one another. ProcessMessages() may run timer ticks and key handlers
// that print to the screen; the idle handler never runs while IdleLock is held.
#include <functional>
#include <memory>
#include <string>

#include "platform/Canvas.h"

namespace platform {

using TIdleHandler = std::function<void(bool& done)>;

class TTimer {
 public:
  virtual ~TTimer() = default;
  virtual void SetInterval(int milliseconds) = 0;
  virtual void SetEnabled(bool enabled) = 0;
  virtual bool Enabled() const = 0;
  virtual void SetOnTimer(std::function<void()> handler) = 0;
};

// What the form does when the platform delivers an event to it.
class TFormEvents {
 public:
  virtual ~TFormEvents() = default;
  // key: a virtual-key code (27 Escape, 112 F1, 113 F2, 114 F3, ...); set it to 0 to consume.
  virtual void FormKeyDown(uint16_t& key) = 0;
  // key: the character typed (13 ENTER, 32 space, '1', ...).
  virtual void FormKeyPress(char& key) = 0;
  virtual void FormClose() = 0;
  virtual void FormMouseUp() = 0;
};

// The program's one window. Headless: a surface that shows nothing.
class TFormSurface : public TCanvas {
 public:
  virtual void SetBounds(int left, int top, int width, int height) = 0;
  virtual void SetCaption(const std::string& caption) = 0;
  virtual std::string Caption() const = 0;
  virtual void SetEvents(TFormEvents* events) = 0;
  virtual void Show() = 0;
};

class TApplication {
 public:
  virtual ~TApplication() = default;

  // Runs the pending messages (timer ticks, keys, painting, close) and returns.
  virtual void ProcessMessages() = 0;
  virtual void Terminate() = 0;
  virtual bool Terminated() const = 0;

  // The idle handler is called each time the message queue has been emptied, unless locked.
  virtual void SetOnIdle(TIdleHandler handler) = 0;
  virtual void IdleLock() = 0;
  virtual void IdleUnlock() = 0;
  virtual int IdleLockCount() const = 0;

  // An error that no one handled: shown in an error box (headless: one line on stderr), and
  // the program goes on.
  virtual void ReportError(const std::string& message) = 0;

  // Runs body where the platform calls the program (timer, keys, close, idle): an exception that
  // leaves it goes to ReportError and is never passed on.
  void Guarded(const std::function<void()>& body);

  // Bracket a key wait. The headless application types one byte of stdin per wait.
  virtual void KeyWaitBegin() {}
  virtual void KeyWaitEnd() {}

  virtual std::unique_ptr<TTimer> CreateTimer() = 0;
  virtual std::unique_ptr<TFormSurface> CreateForm() = 0;

  // The message loop; returns when the application has been told to terminate.
  virtual int Run() = 0;
};

TApplication& App();
void SetApp(TApplication* app);

}  // namespace platform
