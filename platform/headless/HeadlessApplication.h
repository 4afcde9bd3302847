#pragma once
// The application without a window: keys come from a file descriptor (stdin), one character per
// key wait (keys the form consumes, such as Escape, do not count), so that a script typed ahead is
// replayed deterministically; timer ticks are delivered from ProcessMessages once their interval
// has passed. End of input closes the form as the window's
// close button would (FormClose, then terminate).
// Trap: a byte is only read while a key wait is in progress, so a byte typed while nobody waits is
// kept for the next wait rather than lost; end of input is likewise seen only by a key wait.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Application.h"

namespace platform {

class THeadlessApplication;

// A timer whose ticks are delivered by the application's message processing.
class THeadlessTimer final : public TTimer {
 public:
  explicit THeadlessTimer(THeadlessApplication& app);
  ~THeadlessTimer() override;
  THeadlessTimer(const THeadlessTimer&) = delete;
  THeadlessTimer& operator=(const THeadlessTimer&) = delete;

  void SetInterval(int milliseconds) override;
  void SetEnabled(bool enabled) override;
  bool Enabled() const override { return IsEnabled; }
  void SetOnTimer(std::function<void()> handler) override { OnTimer = std::move(handler); }

 private:
  friend class THeadlessApplication;
  using TClock = std::chrono::steady_clock;

  THeadlessApplication& App;
  int Interval = 1000;
  bool IsEnabled = false;
  bool Firing = false;  // its handler runs: a nested ProcessMessages does not fire it again
  TClock::time_point Due{};
  std::function<void()> OnTimer;
};

// The form surface: shows nothing, keeps what it was told for whoever looks (tests). The image
// is the caller's buffer, not a copy (it is drawn 50 times a second).
class THeadlessForm final : public TFormSurface {
 public:
  explicit THeadlessForm(THeadlessApplication& app);
  ~THeadlessForm() override;
  THeadlessForm(const THeadlessForm&) = delete;
  THeadlessForm& operator=(const THeadlessForm&) = delete;

  void DrawImage(int x, int y, const uint32_t* pixels, int width, int height) override;
  void SetBounds(int left, int top, int width, int height) override;
  void SetCaption(const std::string& caption) override { FormCaption = caption; }
  std::string Caption() const override { return FormCaption; }
  void SetEvents(TFormEvents* events) override { Events = events; }
  void Show() override { Shown = true; }

  TFormEvents* FormEvents() const { return Events; }
  bool IsShown() const { return Shown; }
  int Left() const { return BoundsLeft; }
  int Top() const { return BoundsTop; }
  int Width() const { return BoundsWidth; }
  int Height() const { return BoundsHeight; }
  // The last image drawn (the caller's buffer), where it went, and how many images were drawn.
  const uint32_t* LastImage() const { return Image; }
  int ImageX() const { return ImageLeft; }
  int ImageY() const { return ImageTop; }
  int ImageWidth() const { return ImageCols; }
  int ImageHeight() const { return ImageRows; }
  int DrawCount() const { return Draws; }

 private:
  THeadlessApplication& App;
  TFormEvents* Events = nullptr;
  std::string FormCaption;
  bool Shown = false;
  int BoundsLeft = 0, BoundsTop = 0, BoundsWidth = 0, BoundsHeight = 0;
  const uint32_t* Image = nullptr;
  int ImageLeft = 0, ImageTop = 0, ImageCols = 0, ImageRows = 0;
  int Draws = 0;
};

class THeadlessApplication : public TApplication {
 public:
  // inputFd: where the keys come from (not owned; -1: no keys, end of input at the first wait).
  // errors: where ReportError writes its lines.
  explicit THeadlessApplication(int inputFd = 0, std::FILE* errors = stderr);
  ~THeadlessApplication() override;
  THeadlessApplication(const THeadlessApplication&) = delete;
  THeadlessApplication& operator=(const THeadlessApplication&) = delete;

  void ProcessMessages() override;
  void Terminate() override { IsTerminated = true; }
  bool Terminated() const override { return IsTerminated; }

  void SetOnIdle(TIdleHandler handler) override { OnIdle = std::move(handler); }
  void IdleLock() override { ++LockCount; }
  void IdleUnlock() override;
  int IdleLockCount() const override { return LockCount; }

  void ReportError(const std::string& message) override;

  void KeyWaitBegin() override { KeyWaits.push_back(false); }
  void KeyWaitEnd() override;

  std::unique_ptr<TTimer> CreateTimer() override;
  std::unique_ptr<TFormSurface> CreateForm() override;

  // Until terminated: process the messages, call the idle handler when it is due and not
  // locked, otherwise sleep until the next timer tick. Returns 0.
  int Run() override;

  // The virtual-key code a byte of input stands for (13 for both line ends).
  static uint16_t VirtualKeyOf(uint8_t byte);

 private:
  friend class THeadlessTimer;
  friend class THeadlessForm;
  using TClock = std::chrono::steady_clock;

  void FireDueTimers();
  void TypeKey();
  // False when the form consumed the key down, so that no character was typed.
  bool DeliverKey(uint8_t byte);
  void EndOfInput();
  void CallIdle(bool& done);
  void WaitForNextTick();

  int InputFd;
  std::FILE* Errors;
  bool InputClosed = false;
  bool IsTerminated = false;
  bool Delivered = false;  // ProcessMessages delivered a tick or a key
  int LockCount = 0;
  bool InIdle = false;
  TIdleHandler OnIdle;
  std::vector<bool> KeyWaits;  // one entry per key wait in progress: a byte was typed in it
  std::vector<THeadlessTimer*> Timers;
  THeadlessForm* Form = nullptr;
};

}  // namespace platform
