#include "platform/win32/Win32Application.h"

// clang-format off
#include <windows.h>
#include <mmsystem.h>
// clang-format on

#include <algorithm>
#include <map>
#include <vector>

#include "platform/Version.h"
#include "platform/win32/Text.h"
#include "platform/win32/Win32Form.h"

namespace platform {
namespace {

// Every timer of the GUI thread by the id the system gave it.
std::map<uintptr_t, TWin32Timer*>& Timers() {
  static std::map<uintptr_t, TWin32Timer*> timers;
  return timers;
}

void CALLBACK TimerProc(HWND /*window*/, UINT /*message*/, UINT_PTR id, DWORD /*time*/) {
  TWin32Timer::Tick(id);
}

// The finest period of the system's timers: a 20 ms tick is otherwise rounded up to 31 ms.
constexpr UINT kTimerPeriod = 1;

}  // namespace

// ---- timer ----

TWin32Timer::TWin32Timer(TWin32Application& app) : App(app) {}

TWin32Timer::~TWin32Timer() {
  *Alive = false;
  IsEnabled = false;
  Update();
}

void TWin32Timer::SetInterval(int milliseconds) {
  Interval = std::max(milliseconds, 0);
  Update();
}

void TWin32Timer::SetEnabled(bool enabled) {
  IsEnabled = enabled;
  Update();
}

void TWin32Timer::Update() {
  // A timer of interval 0 never fires, as a form's timer does not.
  const bool running = IsEnabled && Interval > 0;
  if (Id != 0 && (!running || RunningInterval != Interval)) {
    ::KillTimer(nullptr, Id);
    Timers().erase(Id);
    Id = 0;
  }
  if (running && Id == 0) {
    Id = ::SetTimer(nullptr, 0, static_cast<UINT>(Interval), TimerProc);
    if (Id != 0) {
      Timers()[Id] = this;
      RunningInterval = Interval;
    }
  }
}

void TWin32Timer::Tick(uintptr_t id) {
  const auto found = Timers().find(id);
  if (found != Timers().end()) found->second->Fire();
}

void TWin32Timer::Fire() {
  // A nested message loop inside the handler sees the next tick: it waits for the handler's end.
  if (!OnTimer || Firing) return;
  Firing = true;
  // Copied: the handler may replace itself, or destroy its timer.
  const std::function<void()> handler = OnTimer;
  const std::shared_ptr<bool> alive = Alive;
  App.Guarded(handler);
  if (*alive) Firing = false;
}

// ---- application ----

TWin32Application::TWin32Application() { ::timeBeginPeriod(kTimerPeriod); }

TWin32Application::~TWin32Application() { ::timeEndPeriod(kTimerPeriod); }

void TWin32Application::IdleUnlock() {
  if (LockCount > 0) --LockCount;
}

bool TWin32Application::DispatchOne(std::vector<uintptr_t>& ticked) {
  MSG message{};
  if (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE) == 0) return false;
  if (message.message == WM_TIMER && message.hwnd == nullptr) {
    // The system makes a tick whenever the queue is empty and the interval has passed: a
    // handler slower than its interval would keep one batch going for ever. Its second tick in
    // a batch ends the batch, and is dropped as a late tick is.
    if (std::find(ticked.begin(), ticked.end(), message.wParam) != ticked.end()) return false;
    ticked.push_back(message.wParam);
  }
  if (message.message == WM_QUIT) {
    // Not ours: the system's end of the session, say. The form has had its close already.
    Terminate();
    return true;
  }
  ::TranslateMessage(&message);
  ::DispatchMessageW(&message);
  return true;
}

void TWin32Application::ProcessMessages() {
  std::vector<uintptr_t> ticked;
  while (DispatchOne(ticked)) {
  }
}

void TWin32Application::ReportError(const std::string& message) {
  try {
    ShowErrorBox(message);
  } catch (...) {
    // Nothing may leave the report: it runs where the system called us.
  }
}

void TWin32Application::ShowErrorBox(const std::string& message) {
  ::MessageBoxW(::GetActiveWindow(), win32::Widen(message).c_str(),
                win32::Widen(kProductName).c_str(), MB_OK | MB_ICONERROR);
}

std::unique_ptr<TTimer> TWin32Application::CreateTimer() {
  return std::make_unique<TWin32Timer>(*this);
}

std::unique_ptr<TFormSurface> TWin32Application::CreateForm() {
  return std::make_unique<TWin32Form>(*this);
}

int TWin32Application::Run() {
  // The idle handler is due at the start and after every batch of messages; a handler that
  // clears done is called again at once.
  bool idleDue = true;
  while (!IsTerminated) {
    bool any = false;
    std::vector<uintptr_t> ticked;
    while (!IsTerminated && DispatchOne(ticked)) any = true;
    if (IsTerminated) break;
    if (any) idleDue = true;
    if (idleDue && OnIdle && LockCount == 0 && !InIdle) {
      bool done = true;
      InIdle = true;
      // Copied: the handler may uninstall itself.
      const TIdleHandler handler = OnIdle;
      Guarded([&] { handler(done); });
      InIdle = false;
      idleDue = !done;
      continue;
    }
    ::WaitMessage();
  }
  return 0;
}

namespace {

// The console was made for this process alone and stderr shows in it.
bool ConsoleOfItsOwn() {
  DWORD processes[2] = {};
  if (::GetConsoleProcessList(processes, 2) != 1) return false;
  // Output sent elsewhere (a file, a pipe) was asked for: the console is left alone then.
  DWORD mode = 0;
  const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  return error != nullptr && error != INVALID_HANDLE_VALUE && ::GetConsoleMode(error, &mode) != 0;
}

}  // namespace

void ReleaseOwnConsole() {
  if (ConsoleOfItsOwn()) ::FreeConsole();
}

void ShowStartupError(const std::string& line) {
  if (!ConsoleOfItsOwn()) return;
  ::MessageBoxW(nullptr, win32::Widen(line).c_str(), win32::Widen(kProductName).c_str(),
                MB_OK | MB_ICONERROR);
}

}  // namespace platform
