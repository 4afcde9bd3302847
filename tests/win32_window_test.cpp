// The window over Win32 (run under Wine on a display of its own): the message loop with its idle
// handler and lock, timers in nested message processing, errors kept out of the system's loop,
// the form's size, caption and image, its keys as the form takes them, its close button, the
// question's default button and the dialogs' texts, and the sound output's requests.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/SoundOutput.h"
#include "platform/win32/Win32Application.h"
#include "platform/win32/Win32Dialogs.h"
#include "platform/win32/Win32Form.h"
#include "platform/win32/Win32SoundOutput.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The application with its error box replaced by a record of the messages.
class TTestApplication final : public platform::TWin32Application {
 public:
  std::vector<std::string> Reported;

 protected:
  void ShowErrorBox(const std::string& message) override { Reported.push_back(message); }
};

struct TRecordingEvents : platform::TFormEvents {
  void FormKeyDown(uint16_t& key) override {
    Downs.push_back(key);
    if (OnKeyDown) OnKeyDown(key);
  }
  void FormKeyPress(char& key) override { Presses.push_back(static_cast<uint8_t>(key)); }
  void FormClose() override {
    ++Closes;
    if (OnClose) OnClose();
  }
  void FormMouseUp() override { ++MouseUps; }

  std::function<void(uint16_t&)> OnKeyDown;
  std::function<void()> OnClose;
  std::vector<uint16_t> Downs;
  std::vector<uint8_t> Presses;
  int Closes = 0;
  int MouseUps = 0;
};

// Keys pressed and released as the keyboard does it, into the input queue of the window that has
// the focus.
void TypeKeys(std::initializer_list<WORD> keys) {
  std::vector<INPUT> inputs;
  for (const WORD key : keys) {
    for (const DWORD flags : {DWORD{0}, DWORD{KEYEVENTF_KEYUP}}) {
      INPUT input{};
      input.type = INPUT_KEYBOARD;
      input.ki.wVk = key;
      input.ki.wScan = static_cast<WORD>(::MapVirtualKeyW(key, MAPVK_VK_TO_VSC));
      input.ki.dwFlags = flags;
      inputs.push_back(input);
    }
  }
  ::SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

// Why windows cannot be made here, or empty: Wine without an X display to put them on, outside
// CI (where scripts/wine-test.sh always gives it one, and a missing one is a failure).
std::string NoDisplay() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  const bool wine = ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  wchar_t value[8] = {};
  const bool display = ::GetEnvironmentVariableW(L"DISPLAY", value, 8) > 0;
  const bool ci = ::GetEnvironmentVariableW(L"CI", value, 8) > 0;
  return wine && !display && !ci ? "Wine has no X display here (scripts/wine-test.sh gives one)"
                                 : "";
}

// Processes messages for a while, as a key wait does.
void ProcessFor(platform::TApplication& app, std::chrono::milliseconds duration) {
  const auto until = Clock::now() + duration;
  while (Clock::now() < until) {
    app.ProcessMessages();
    std::this_thread::sleep_for(2ms);
  }
}

// A timer that ends the loop after a while, so that no test hangs.
std::unique_ptr<platform::TTimer> EndAfter(platform::TApplication& app, int milliseconds) {
  auto timer = app.CreateTimer();
  timer->SetInterval(milliseconds);
  timer->SetOnTimer([&app] { app.Terminate(); });
  timer->SetEnabled(true);
  return timer;
}

struct Win32Application : ::testing::Test {
  TTestApplication App;
};

TEST_F(Win32Application, IdleRunsFromTheLoopAloneUnlessLockedAndNeverInsideItself) {
  int calls = 0;
  int callsWhileLocked = 0;
  int depth = 0;
  int deepest = 0;
  auto locker = App.CreateTimer();
  int ticks = 0;
  locker->SetInterval(10);
  locker->SetOnTimer([&] {
    // Locked twice for the first ticks, then unlocked one at a time: the lock is counted.
    ++ticks;
    if (ticks == 1) {
      App.IdleLock();
      App.IdleLock();
    } else if (ticks == 4 || ticks == 6) {
      App.IdleUnlock();
    }
  });
  App.SetOnIdle([&](bool& done) {
    ++calls;
    if (App.IdleLockCount() > 0) ++callsWhileLocked;
    deepest = std::max(deepest, ++depth);
    ProcessFor(App, 5ms);  // a pass processes messages
    --depth;
    done = false;  // due again at once
  });
  locker->SetEnabled(true);
  const auto end = EndAfter(App, 150);
  EXPECT_EQ(App.Run(), 0);
  EXPECT_GE(ticks, 6);
  EXPECT_EQ(App.IdleLockCount(), 0);
  EXPECT_GE(calls, 3);
  EXPECT_EQ(callsWhileLocked, 0);
  EXPECT_EQ(deepest, 1);
}

TEST_F(Win32Application, HandlerLeavingDoneWaitsForTheNextMessage) {
  int calls = 0;
  App.SetOnIdle([&](bool&) { ++calls; });
  // No message for 100 ms, then ticks every 20 ms: each makes the handler due once more.
  auto quiet = App.CreateTimer();
  auto ticking = App.CreateTimer();
  int callsBeforeTicks = -1;
  quiet->SetInterval(100);
  quiet->SetOnTimer([&] {
    quiet->SetEnabled(false);
    callsBeforeTicks = calls;
    ticking->SetEnabled(true);
  });
  ticking->SetInterval(20);
  ticking->SetOnTimer([] {});
  quiet->SetEnabled(true);
  const auto end = EndAfter(App, 300);
  App.Run();
  EXPECT_EQ(callsBeforeTicks, 1);
  EXPECT_GE(calls, 4);
  EXPECT_LE(calls, 20);
}

TEST_F(Win32Application, TimersTickInsideNestedMessageProcessingButNotInsideThemselves) {
  auto outer = App.CreateTimer();
  auto inner = App.CreateTimer();
  int outerTicks = 0;
  int innerTicks = 0;
  int innerTicksInsideOuter = 0;
  outer->SetInterval(5);
  outer->SetOnTimer([&] {
    ++outerTicks;
    const int before = innerTicks;
    ProcessFor(App, 80ms);
    innerTicksInsideOuter += innerTicks - before;
  });
  inner->SetInterval(10);
  inner->SetOnTimer([&] { ++innerTicks; });
  outer->SetEnabled(true);
  inner->SetEnabled(true);
  EXPECT_TRUE(outer->Enabled());
  ProcessFor(App, 30ms);
  outer->SetEnabled(false);
  inner->SetEnabled(false);
  EXPECT_FALSE(outer->Enabled());
  EXPECT_EQ(outerTicks, 1) << "the outer tick was not delivered again inside its handler";
  EXPECT_GE(innerTicksInsideOuter, 2);

  // Interval 0 never fires; a new interval takes effect on a running timer.
  int zeroTicks = 0;
  auto zero = App.CreateTimer();
  zero->SetInterval(0);
  zero->SetOnTimer([&] { ++zeroTicks; });
  zero->SetEnabled(true);
  ProcessFor(App, 50ms);
  EXPECT_EQ(zeroTicks, 0);
  zero->SetInterval(5);
  ProcessFor(App, 50ms);
  EXPECT_GE(zeroTicks, 2);

  // A handler that stops its timer, or destroys it, ends its tick cleanly; a stopped one starts
  // again when enabled.
  int stops = 0;
  zero->SetOnTimer([&] {
    ++stops;
    zero->SetEnabled(false);
  });
  ProcessFor(App, 30ms);
  zero->SetEnabled(true);
  ProcessFor(App, 30ms);
  EXPECT_EQ(stops, 2);
  zero->SetOnTimer([&] { zero.reset(); });
  zero->SetEnabled(true);
  ProcessFor(App, 30ms);
  EXPECT_EQ(zero, nullptr);
}

TEST_F(Win32Application, ErrorsInHandlersAreReportedAndTheLoopGoesOn) {
  auto timer = App.CreateTimer();
  int ticks = 0;
  timer->SetInterval(5);
  timer->SetOnTimer([&] {
    ++ticks;
    if (ticks == 1) throw std::runtime_error("Cannot create file \"pelmo.ini\"");
    if (ticks == 2) throw 7;
    if (ticks == 4) App.Terminate();
  });
  timer->SetEnabled(true);
  int idleCalls = 0;
  App.SetOnIdle([&](bool&) {
    if (++idleCalls == 1) throw std::runtime_error("idle");
  });
  EXPECT_EQ(App.Run(), 0);
  EXPECT_TRUE(App.Terminated());
  EXPECT_EQ(ticks, 4);
  ASSERT_GE(App.Reported.size(), 3u);
  EXPECT_EQ(App.Reported[0], "idle");
  EXPECT_EQ(App.Reported[1], "Cannot create file \"pelmo.ini\"");
  EXPECT_EQ(App.Reported[2], "Unknown error");
  EXPECT_EQ(App.Run(), 0) << "returns at once once terminated";
}

struct Win32Form : Win32Application {
  void SetUp() override {
    if (const std::string reason = NoDisplay(); !reason.empty()) GTEST_SKIP() << reason;
    Surface = App.CreateForm();
    Form = static_cast<platform::TWin32Form*>(Surface.get());
    Surface->SetBounds(102, 134, 672, 416);
    Surface->SetCaption("Pelmo v.1.0.0.0");
    Surface->SetEvents(&Events);
    Surface->Show();
    App.ProcessMessages();
  }
  HWND Window() const { return Form->Handle(); }
  // A key as the keyboard gives it: the key down, then the character TranslateMessage made.
  void Key(WPARAM key, wchar_t typed = 0) {
    ::SendMessageW(Window(), WM_KEYDOWN, key, 1);
    if (typed != 0) ::SendMessageW(Window(), WM_CHAR, typed, 1);
  }
  // The client area as the form paints it: B, G, R, x words, rows top first.
  std::vector<uint32_t> Painted() {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = 672;
    info.bmiHeader.biHeight = -416;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    const HDC dc = ::CreateCompatibleDC(nullptr);
    const HBITMAP bitmap = ::CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    const HGDIOBJ old = ::SelectObject(dc, bitmap);
    ::SendMessageW(Window(), WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), PRF_CLIENT);
    ::GdiFlush();
    const auto* pixels = static_cast<const uint32_t*>(bits);
    std::vector<uint32_t> shot(pixels, pixels + 672 * 416);
    ::SelectObject(dc, old);
    ::DeleteObject(bitmap);
    ::DeleteDC(dc);
    for (uint32_t& pixel : shot) pixel &= 0xFFFFFF;
    return shot;
  }
  std::unique_ptr<platform::TFormSurface> Surface;
  platform::TWin32Form* Form = nullptr;
  TRecordingEvents Events;
};

TEST_F(Win32Form, IsFixedSizeAndDrawsTheCallersImageOnTheDialogColour) {
  RECT client{};
  ASSERT_TRUE(::GetClientRect(Window(), &client));
  EXPECT_EQ(client.right - client.left, 672);
  EXPECT_EQ(client.bottom - client.top, 416);
  const LONG_PTR style = ::GetWindowLongPtrW(Window(), GWL_STYLE);
  EXPECT_EQ(style & WS_THICKFRAME, 0) << "the size is fixed";
  EXPECT_EQ(style & (WS_MAXIMIZEBOX | WS_MINIMIZEBOX), 0) << "as the Qt window: a close button";
  EXPECT_NE(style & WS_SYSMENU, 0);
  EXPECT_TRUE(::IsWindowVisible(Window()));
  EXPECT_EQ(Surface->Caption(), "Pelmo v.1.0.0.0");
  // A caption is UTF-8 text like every other.
  Surface->SetCaption("Pelmo \xD0\xB4\xD0\xB8\xD1\x81\xD0\xBA");
  wchar_t wide[32] = {};
  ::GetWindowTextW(Window(), wide, 32);
  EXPECT_EQ(std::wstring(wide), L"Pelmo \u0434\u0438\u0441\u043a");
  EXPECT_EQ(Surface->Caption(), "Pelmo \xD0\xB4\xD0\xB8\xD1\x81\xD0\xBA");

  // B, G, R, A bytes; a distinct colour at the image's corners.
  std::vector<uint32_t> image(640 * 384, 0xFF204080u);
  image.front() = 0xFF0000FFu;
  image[639] = 0xFF00FF00u;
  image.back() = 0xFFFF0000u;
  Surface->DrawImage(16, 16, image.data(), 640, 384);
  std::vector<uint32_t> shot = Painted();
  const auto at = [&](int x, int y) { return shot[static_cast<size_t>(y) * 672 + x]; };
  EXPECT_EQ(at(16, 16), 0x0000FFu);
  EXPECT_EQ(at(16 + 639, 16), 0x00FF00u);
  EXPECT_EQ(at(16 + 639, 16 + 383), 0xFF0000u);
  EXPECT_EQ(at(300, 200), 0x204080u);
  // The frame keeps the system's dialog colour.
  const COLORREF face = ::GetSysColor(COLOR_BTNFACE);
  const uint32_t background = (GetRValue(face) << 16) | (GetGValue(face) << 8) | GetBValue(face);
  for (const auto& [x, y] : {std::pair{0, 0}, {15, 15}, {656, 100}, {300, 400}, {671, 415}}) {
    EXPECT_EQ(at(x, y), background) << x << "," << y;
  }

  // The image is the caller's buffer, not a copy.
  image[200 * 640 + 300] = 0xFF123456u;
  shot = Painted();
  EXPECT_EQ(at(16 + 300, 16 + 200), 0x123456u);
}

TEST_F(Win32Form, KeysBecomeKeyDownThenKeyPressUnlessConsumed) {
  Events.OnKeyDown = [](uint16_t& key) {
    if (key == VK_ESCAPE || key == VK_F1) key = 0;
  };
  Key('A', L'a');
  Key('1', L'1');
  Key(VK_NUMPAD2, L'2');
  Key(VK_RETURN, L'\r');
  Key(VK_SPACE, L' ');
  Key(VK_ESCAPE, 27);  // consumed: its character is dropped
  Key(VK_F1);
  Key(VK_F3);
  Key(VK_OEM_7, 0xE4);    // a Latin-1 letter is typed as such
  Key(VK_OEM_7, 0x0434);  // one beyond Latin-1 is not
  Key('W', L'W');
  EXPECT_EQ(Events.Downs,
            (std::vector<uint16_t>{'A', '1', '2', 13, 32, 27, 112, 114, VK_OEM_7, VK_OEM_7, 'W'}));
  EXPECT_EQ(Events.Presses, (std::vector<uint8_t>{'a', '1', '2', 13, 32, 0xE4, 'W'}));

  // From the keyboard: the system's input queue, TranslateMessage making the characters.
  Events.Downs.clear();
  Events.Presses.clear();
  ::SetForegroundWindow(Window());
  ::SetFocus(Window());
  TypeKeys({'1', VK_ESCAPE, VK_RETURN});
  ProcessFor(App, 100ms);
  EXPECT_EQ(Events.Downs, (std::vector<uint16_t>{'1', 27, 13}));
  EXPECT_EQ(Events.Presses, (std::vector<uint8_t>{'1', 13}));

  ::SendMessageW(Window(), WM_LBUTTONUP, 0, MAKELPARAM(5, 5));
  EXPECT_EQ(Events.MouseUps, 1);

  Events.OnKeyDown = [](uint16_t&) { throw std::runtime_error("key"); };
  Key('B', L'b');
  EXPECT_EQ(App.Reported, std::vector<std::string>{"key"});
}

TEST(Win32Keys, VirtualKeysAreTheFormsCodes) {
  const std::pair<WPARAM, uint16_t> cases[] = {
      {VK_ESCAPE, 27}, {VK_F1, 112}, {VK_F2, 113},  {VK_F3, 114},      {VK_RETURN, 13},
      {VK_SPACE, 32},  {'0', '0'},   {'9', '9'},    {VK_NUMPAD0, '0'}, {VK_NUMPAD9, '9'},
      {'A', 'A'},      {'Z', 'Z'},   {VK_LEFT, 37}, {VK_SHIFT, 16},    {VK_BACK, 8},
  };
  for (const auto& [key, expected] : cases) {
    EXPECT_EQ(platform::FormKeyFromVirtualKey(key), expected) << key;
  }
}

TEST_F(Win32Form, CloseSavesThroughFormCloseThenEndsTheLoopUnlessAlreadyEnding) {
  // The close button inside a long operation that polls for messages, as a key wait does.
  auto timer = App.CreateTimer();
  bool closedInside = false;
  timer->SetInterval(10);
  timer->SetOnTimer([&] {
    timer->SetEnabled(false);
    ::PostMessageW(Window(), WM_CLOSE, 0, 0);
    ProcessFor(App, 30ms);
    closedInside = Events.Closes == 1 && App.Terminated();
  });
  bool terminatedInClose = true;
  Events.OnClose = [&] { terminatedInClose = App.Terminated(); };
  timer->SetEnabled(true);
  EXPECT_EQ(App.Run(), 0);
  EXPECT_TRUE(closedInside);
  EXPECT_FALSE(terminatedInClose) << "FormClose runs before the termination";
  EXPECT_FALSE(::IsWindowVisible(Window()));
  // Once terminating (a double Escape) a close saves nothing.
  ::SendMessageW(Window(), WM_CLOSE, 0, 0);
  EXPECT_EQ(Events.Closes, 1);

  // A save that fails is reported, and the window closes all the same.
  TTestApplication other;
  auto surface = other.CreateForm();
  TRecordingEvents events;
  events.OnClose = [] { throw std::runtime_error("Cannot write \"pelmo.ini\""); };
  surface->SetEvents(&events);
  surface->Show();
  const HWND window = static_cast<platform::TWin32Form&>(*surface).Handle();
  ::SendMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_EQ(events.Closes, 1);
  EXPECT_TRUE(other.Terminated());
  EXPECT_FALSE(::IsWindowVisible(window));
  EXPECT_EQ(other.Reported, std::vector<std::string>{"Cannot write \"pelmo.ini\""});
}

// The question box open on the screen, found from a timer that the box's own modal loop ticks:
// its default button is the preferred answer, and ENTER pressed on the keyboard gives it.
TEST(Win32Dialogs, TheQuestionsDefaultButtonIsThePreferredAnswer) {
  if (const std::string reason = NoDisplay(); !reason.empty()) GTEST_SKIP() << reason;
  TTestApplication app;
  for (const auto preferred : {platform::TModalResult::mrNo, platform::TModalResult::mrYes}) {
    int defaultButton = 0;
    auto timer = app.CreateTimer();
    timer->SetInterval(20);
    timer->SetOnTimer([&] {
      const HWND box = ::FindWindowW(L"#32770", L"Overwrite ??");
      if (box == nullptr || !::IsWindowVisible(box)) return;
      timer->SetEnabled(false);
      for (const int id : {IDYES, IDNO}) {
        const LONG style = ::GetWindowLongW(::GetDlgItem(box, id), GWL_STYLE);
        if ((style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) defaultButton = id;
      }
      ::SetForegroundWindow(box);
      TypeKeys({VK_RETURN});
    });
    timer->SetEnabled(true);
    platform::TWin32Dialogs dialogs;
    EXPECT_EQ(dialogs.Question("Overwrite ??", "File :a.atr exists.\n\rOverwrite ?", preferred),
              preferred);
    EXPECT_EQ(defaultButton, preferred == platform::TModalResult::mrNo ? IDNO : IDYES);
  }
}

TEST(Win32DialogText, FiltersAndLineEnds) {
  using namespace std::string_literals;
  EXPECT_EQ(platform::Win32FilterFromPipes("Atari image ATR|*.atr"), L"Atari image ATR\0*.atr\0"s);
  EXPECT_EQ(platform::Win32FilterFromPipes("Images|*.atr;*.xfd|All|*.*"),
            L"Images\0*.atr;*.xfd\0All\0*.*\0"s);
  // A description without patterns matches every file.
  EXPECT_EQ(platform::Win32FilterFromPipes("Images|*.atr|All"), L"Images\0*.atr\0All\0*\0"s);
  EXPECT_EQ(platform::Win32FilterFromPipes(""), L""s);
  EXPECT_EQ(platform::Win32MessageText("File :a.atr exists.\n\rOverwrite ?"),
            L"File :a.atr exists.\nOverwrite ?");
  EXPECT_EQ(platform::Win32MessageText("a\r\nb\rc\nd \xC3\xA9"), L"a\nb\nc\nd \u00e9");
}

// Where no sound can be heard (no sound server here), requests return at once, unknown names
// play nothing and the output ends at once; the sounds themselves are heard in
// tests/wine/sound.sh.
TEST(Win32Sound, RequestsReturnAtOnceAndTheOutputEndsWithoutWaiting) {
  auto start = Clock::now();
  std::unique_ptr<platform::TSoundOutput> output = platform::CreateWin32SoundOutput();
  for (int i = 0; i < 20; ++i) {
    start = Clock::now();
    output->PlayResource(i % 3 == 0 ? "S_19200BPS" : i % 3 == 1 ? "S_TURBO" : "no_such_sound");
    EXPECT_LT(Clock::now() - start, 100ms) << "request " << i;
    std::this_thread::sleep_for(i % 4 == 0 ? 100ms : 5ms);
  }
  start = Clock::now();
  output.reset();
  EXPECT_LT(Clock::now() - start, 2s);
}

}  // namespace
