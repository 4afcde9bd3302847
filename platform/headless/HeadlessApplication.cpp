#include "platform/headless/HeadlessApplication.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "platform/Input.h"

namespace platform {
namespace {

// Longest sleep of the loop when no timer is due: keeps the loop responsive to anything a
// handler may have started without a timer.
constexpr std::chrono::milliseconds kLongestSleep{20};

constexpr uint16_t kVkBack = 8;
constexpr uint16_t kVkTab = 9;
constexpr uint16_t kVkReturn = 13;
constexpr uint16_t kVkEscape = 27;
constexpr uint16_t kVkSpace = 32;
constexpr uint16_t kVkDelete = 46;
// The code of a key that has no code of its own (punctuation, other characters).
constexpr uint16_t kVkOther = 0xDF;

// A message as one line: line ends become spaces.
std::string OneLine(const std::string& text) {
  std::string line = text;
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

}  // namespace

// ---- timer ----

THeadlessTimer::THeadlessTimer(THeadlessApplication& app) : App(app) { App.Timers.push_back(this); }

THeadlessTimer::~THeadlessTimer() {
  auto& timers = App.Timers;
  timers.erase(std::remove(timers.begin(), timers.end(), this), timers.end());
}

void THeadlessTimer::SetInterval(int milliseconds) {
  Interval = std::max(milliseconds, 0);
  if (IsEnabled) Due = TClock::now() + std::chrono::milliseconds(Interval);
}

void THeadlessTimer::SetEnabled(bool enabled) {
  if (enabled && !IsEnabled) Due = TClock::now() + std::chrono::milliseconds(Interval);
  IsEnabled = enabled;
}

// ---- form ----

THeadlessForm::THeadlessForm(THeadlessApplication& app) : App(app) { App.Form = this; }

THeadlessForm::~THeadlessForm() {
  if (App.Form == this) App.Form = nullptr;
}

void THeadlessForm::DrawImage(int x, int y, const uint32_t* pixels, int width, int height) {
  ImageLeft = x;
  ImageTop = y;
  ImageCols = std::max(width, 0);
  ImageRows = std::max(height, 0);
  Image = pixels;
  ++Draws;
}

void THeadlessForm::SetBounds(int left, int top, int width, int height) {
  BoundsLeft = left;
  BoundsTop = top;
  BoundsWidth = width;
  BoundsHeight = height;
}

// ---- application ----

THeadlessApplication::THeadlessApplication(int inputFd, std::FILE* errors)
    : InputFd(inputFd), Errors(errors != nullptr ? errors : stderr) {}

THeadlessApplication::~THeadlessApplication() = default;

void THeadlessApplication::IdleUnlock() {
  if (LockCount > 0) --LockCount;
}

void THeadlessApplication::KeyWaitEnd() {
  if (!KeyWaits.empty()) KeyWaits.pop_back();
}

void THeadlessApplication::ReportError(const std::string& message) {
  std::fprintf(Errors, "%s\n", OneLine(message).c_str());
  std::fflush(Errors);
}

std::unique_ptr<TTimer> THeadlessApplication::CreateTimer() {
  return std::make_unique<THeadlessTimer>(*this);
}

std::unique_ptr<TFormSurface> THeadlessApplication::CreateForm() {
  return std::make_unique<THeadlessForm>(*this);
}

void THeadlessApplication::ProcessMessages() {
  FireDueTimers();
  TypeKey();
}

void THeadlessApplication::FireDueTimers() {
  // A handler may create or destroy timers: work on a copy and check each is still there.
  const std::vector<THeadlessTimer*> snapshot = Timers;
  for (THeadlessTimer* timer : snapshot) {
    if (std::find(Timers.begin(), Timers.end(), timer) == Timers.end()) continue;
    if (!timer->IsEnabled || timer->Firing || !timer->OnTimer || timer->Interval == 0) continue;
    const auto now = TClock::now();
    if (now < timer->Due) continue;
    timer->Due = now + std::chrono::milliseconds(timer->Interval);
    timer->Firing = true;
    Delivered = true;
    // Copied: the handler may replace itself.
    const std::function<void()> handler = timer->OnTimer;
    Guarded(handler);
    if (std::find(Timers.begin(), Timers.end(), timer) != Timers.end()) timer->Firing = false;
  }
}

uint16_t THeadlessApplication::VirtualKeyOf(uint8_t byte) {
  if (byte >= 'a' && byte <= 'z') return static_cast<uint16_t>(byte - 'a' + 'A');
  if ((byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9')) return byte;
  switch (byte) {
    case '\n':
    case '\r':
      return kVkReturn;
    case 27:
      return kVkEscape;
    case ' ':
      return kVkSpace;
    case '\t':
      return kVkTab;
    case 8:
      return kVkBack;
    case 127:
      return kVkDelete;
    default:
      return kVkOther;
  }
}

void THeadlessApplication::TypeKey() {
  if (KeyWaits.empty() || KeyWaits.back() || InputClosed) return;
  if (InputFd < 0) {
    EndOfInput();
    return;
  }
  const TInputState state = PollInput(InputFd);
  if (state == input_waiting) return;
  if (state == input_closed) {
    EndOfInput();
    return;
  }
  uint8_t byte = 0;
  const TInputState read = ReadInputByte(InputFd, byte);
  if (read == input_ready) {
    // A key the form consumed (Escape, F1) leaves the wait waiting for a character.
    const bool typed = DeliverKey(byte);
    if (typed && !KeyWaits.empty()) KeyWaits.back() = true;
  } else if (read == input_closed) {
    EndOfInput();
  }
}

bool THeadlessApplication::DeliverKey(uint8_t byte) {
  Delivered = true;
  TFormEvents* events = Form != nullptr ? Form->FormEvents() : nullptr;
  if (events == nullptr) return true;
  uint16_t key = VirtualKeyOf(byte);
  Guarded([&] { events->FormKeyDown(key); });
  if (key == 0) return false;
  // The handler may have closed the form.
  events = Form != nullptr ? Form->FormEvents() : nullptr;
  if (events == nullptr) return true;
  char typed = byte == '\n' ? '\r' : static_cast<char>(byte);
  Guarded([&] { events->FormKeyPress(typed); });
  return true;
}

void THeadlessApplication::EndOfInput() {
  InputClosed = true;
  Delivered = true;
  // After a double Escape the program is already ending: the end of input is no window close
  // then, and must not save the configuration.
  if (Terminated()) return;
  TFormEvents* events = Form != nullptr ? Form->FormEvents() : nullptr;
  if (events != nullptr) Guarded([&] { events->FormClose(); });
  Terminate();
}

void THeadlessApplication::CallIdle(bool& done) {
  InIdle = true;
  // Copied: the handler may uninstall itself.
  const TIdleHandler handler = OnIdle;
  Guarded([&] { handler(done); });
  InIdle = false;
}

void THeadlessApplication::WaitForNextTick() {
  const auto now = TClock::now();
  auto until = now + kLongestSleep;
  for (const THeadlessTimer* timer : Timers) {
    if (timer->IsEnabled && !timer->Firing && timer->OnTimer && timer->Interval > 0) {
      until = std::min(until, timer->Due);
    }
  }
  if (until > now) std::this_thread::sleep_until(until);
}

int THeadlessApplication::Run() {
  // The idle handler is due at the start and after every batch of messages; a handler that
  // clears done is called again at once.
  bool idleDue = true;
  while (!IsTerminated) {
    Delivered = false;
    ProcessMessages();
    if (IsTerminated) break;
    if (Delivered) idleDue = true;
    if (idleDue && OnIdle && LockCount == 0 && !InIdle) {
      bool done = true;
      CallIdle(done);
      idleDue = !done;
      continue;
    }
    WaitForNextTick();
  }
  return 0;
}

}  // namespace platform
