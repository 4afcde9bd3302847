// The form on the real Qt platform (offscreen): its window, the keys as Qt delivers them to the
// widget, the key wait, closing, the start-up pictures and the run loop's idle lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QObject>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/Pelmo.h"
#include "app/PlatformScope.h"
#include "archive/Report.h"
#include "archive/SectorStates.h"
#include "platform/Application.h"
#include "platform/Errors.h"
#include "platform/FtdiLibrary.h"
#include "platform/Hash.h"
#include "platform/Resources.h"
#include "platform/SoundOutput.h"
#include "platform/Version.h"
#include "platform/headless/OptionDialogs.h"
#include "platform/qt/QtApplication.h"
#include "platform/qt/QtForm.h"
#include "sim/Trace.h"
#include "sim/VirtualInterface.h"
#include "sio/Geometry.h"
#include "tests/support/TempDir.h"
#include "ui/AtariPalette.h"
#include "ui/AtariScreen.h"
#include "ui/Config.h"
#include "ui/DiskMap.h"

namespace {

// The Qt application with the error box replaced by a record of its messages.
class TRecordingQtApplication final : public platform::TQtApplication {
 public:
  std::vector<std::string> Errors;
  int IdleInstalls = 0;

  void SetOnIdle(platform::TIdleHandler handler) override {
    if (handler) ++IdleInstalls;
    if (OnInstall && handler) OnInstall();
    platform::TQtApplication::SetOnIdle(std::move(handler));
  }
  std::function<void()> OnInstall;

 protected:
  void ShowErrorBox(const std::string& message) override { Errors.push_back(message); }
};

// Keeps the names of the sounds asked for; the requests come from the players' threads.
class TRecordingSound final : public platform::TSoundOutput {
 public:
  void PlayResource(const std::string& name) override {
    const std::lock_guard<std::mutex> lock(Mutex);
    Names.push_back(name);
  }
  int Count(const std::string& name) {
    const std::lock_guard<std::mutex> lock(Mutex);
    int n = 0;
    for (const auto& played : Names) n += played == name ? 1 : 0;
    return n;
  }

 private:
  std::mutex Mutex;
  std::vector<std::string> Names;
};

void SendKey(QWidget& widget, int qtKey, const QString& text = QString()) {
  QKeyEvent press(QEvent::KeyPress, qtKey, Qt::NoModifier, text);
  QCoreApplication::sendEvent(&widget, &press);
}

// The text of one screen row, decoded from its screen codes (plain characters only).
std::string RowText(const ui::TAtariScreen& screen, int row) {
  std::string text;
  for (int c = 0; c < ui::TAtariScreen::kColumns; ++c) {
    const uint8_t code = screen.ScreenBuffer[static_cast<size_t>(row * 40 + c)];
    char decoded = '?';
    for (int ch = 32; ch < 127; ++ch) {
      if (ui::AtasciiToScreenCode[static_cast<size_t>(ch)] == code) {
        decoded = static_cast<char>(ch);
        break;
      }
    }
    text += decoded;
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

class FormTest : public testing::Test {
 protected:
  void SetUp() override {
    // The INI file beside this executable is shared by every case, and ctest may run the
    // cases side by side: one at a time.
    LockFd = ::open((ui::TConfig::DefaultPath() + ".lock").c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(LockFd, 0);
    ASSERT_EQ(::flock(LockFd, LOCK_EX), 0);
    std::filesystem::remove(ui::TConfig::DefaultPath());
    std::string error;
    Library = sim::CreateVirtualInterface("pace=fast", error);
    ASSERT_NE(Library, nullptr) << error;
    Scope.emplace(&App, nullptr, &Sound, Library.get());
  }

  void TearDown() override {
    Pelmo.reset();
    Scope.reset();
    std::filesystem::remove(ui::TConfig::DefaultPath());
    if (LockFd >= 0) ::close(LockFd);
  }

  // The form as the windowed program has it. With startup false the run loop is taken out
  // again unless keepRunLoop, so that the handlers can be called on their own.
  void Create(bool startup, bool keepRunLoop = false) {
    Pelmo = std::make_unique<app::TPelmo>(App, startup);
    if (!keepRunLoop) App.SetOnIdle(nullptr);
    Pelmo->Screen->SetLogSink([this](const std::string& line) { Log.push_back(line); });
  }

  QWidget& Window() { return static_cast<platform::TQtForm&>(Pelmo->Form()).Widget(); }

  // Runs the Qt event loop for a while (for keys posted by timers).
  static void Spin(std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
  }

  int LockFd = -1;
  std::unique_ptr<sim::TVirtualInterface> Library;
  TRecordingSound Sound;
  TRecordingQtApplication App;
  std::optional<app::TPlatformScope> Scope;
  std::unique_ptr<app::TPelmo> Pelmo;
  std::vector<std::string> Log;
};

TEST_F(FormTest, CreationGivesTheFixedWindowWithItsCaptionAndABlankScreen) {
  Create(false);
  QWidget& window = Window();
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(window.size(), QSize(672, 416));
  EXPECT_EQ(window.minimumSize(), QSize(672, 416));
  EXPECT_EQ(window.maximumSize(), QSize(672, 416));
  EXPECT_EQ(window.pos(), QPoint(102, 134));
  EXPECT_EQ(Pelmo->Form().Caption(), std::string("Pelmo v.") + platform::kFileVersion);

  EXPECT_TRUE(Pelmo->Timer1 && Pelmo->Timer1->Enabled());
  EXPECT_FALSE(Pelmo->ShowingStatus());
  EXPECT_EQ(*Pelmo->Session().ConfigRef(), &Pelmo->Session().Config());
  for (size_t n = 1; n <= app::TSession::kDrives; ++n) EXPECT_FALSE(Pelmo->Session().Drive(n));
  for (int row = 0; row < 24; ++row) EXPECT_EQ(RowText(*Pelmo->Screen, row), "") << row;
  EXPECT_EQ(Pelmo->SaveDialog1.DefaultExt, ".atr");
  EXPECT_EQ(Pelmo->SaveDialog1.Filter,
            "Atari image ATR|*.atr|Atari image XFD|*.xfd|Atari image ATX|*.atx");
  // Creating the configuration wrote the INI file beside the executable.
  EXPECT_TRUE(std::filesystem::exists(ui::TConfig::DefaultPath()));
}

struct TEscapeCase {
  const char* Name;
  std::vector<std::pair<int, QString>> Keys;
  bool Ends;
};

TEST_F(FormTest, TwoEscapesWithNothingButFunctionKeysBetweenThemEndTheProgram) {
  const std::vector<TEscapeCase> cases = {
      {"Esc Esc", {{Qt::Key_Escape, "\x1b"}, {Qt::Key_Escape, "\x1b"}}, true},
      {"Esc F2 Esc", {{Qt::Key_Escape, "\x1b"}, {Qt::Key_F2, ""}, {Qt::Key_Escape, "\x1b"}}, true},
      {"Esc F1 F3 Esc",
       {{Qt::Key_Escape, "\x1b"}, {Qt::Key_F1, ""}, {Qt::Key_F3, ""}, {Qt::Key_Escape, "\x1b"}},
       true},
      {"Esc space Esc",
       {{Qt::Key_Escape, "\x1b"}, {Qt::Key_Space, " "}, {Qt::Key_Escape, "\x1b"}},
       false},
      {"Esc 1 Esc", {{Qt::Key_Escape, "\x1b"}, {Qt::Key_1, "1"}, {Qt::Key_Escape, "\x1b"}}, false},
      {"Esc F4 Esc", {{Qt::Key_Escape, "\x1b"}, {Qt::Key_F4, ""}, {Qt::Key_Escape, "\x1b"}}, false},
      {"Esc", {{Qt::Key_Escape, "\x1b"}}, false},
  };
  for (const auto& test : cases) {
    TRecordingQtApplication app;
    platform::SetApp(&app);
    {
      app::TPelmo pelmo(app, false);
      app.SetOnIdle(nullptr);
      QWidget& window = static_cast<platform::TQtForm&>(pelmo.Form()).Widget();
      for (const auto& [key, text] : test.Keys) SendKey(window, key, text);
      EXPECT_EQ(app.Terminated(), test.Ends) << test.Name;
      // Escape is not a character for whoever waits for one.
      if (test.Keys.size() == 1) {
        EXPECT_EQ(pelmo.PendingKey(), 0) << test.Name;
      }
    }
    platform::SetApp(&App);
  }
}

TEST_F(FormTest, CharacterKeysReachTheKeyWaitAndEarlierOnesAreDropped) {
  Create(false);
  SendKey(Window(), Qt::Key_5, "5");  // typed while nobody waits
  EXPECT_EQ(Pelmo->PendingKey(), '5');
  QTimer::singleShot(60, [this] { SendKey(Window(), Qt::Key_Return, "\r"); });
  EXPECT_EQ(Pelmo->GetKey(), 13);
  QTimer::singleShot(60, [this] { SendKey(Window(), Qt::Key_Space, " "); });
  EXPECT_EQ(Pelmo->GetKey(), 32);
  EXPECT_EQ(Pelmo->PendingKey(), 0);
}

TEST_F(FormTest, F1DuringAKeyWaitShowsTheHelpPageAndTheWaitGoesOn) {
  Create(false);
  Pelmo->Screen->Print("something before", true);
  bool helpShownWhileWaiting = false;
  QTimer::singleShot(60, [this] { SendKey(Window(), Qt::Key_F1); });
  QTimer::singleShot(200, [this, &helpShownWhileWaiting] {
    helpShownWhileWaiting = RowText(*Pelmo->Screen, 3) == "  F1: Show this help.";
    SendKey(Window(), Qt::Key_1, "1");
  });
  EXPECT_EQ(Pelmo->GetKey(), '1');
  EXPECT_TRUE(helpShownWhileWaiting);

  const std::vector<std::string> help = {
      "F1: Show this help.",
      "F2: Toggle buffer overlay.",
      "F3: Toggle disk map.",
      "F4: Any idea hat it can be used for?",
      "EN: rescan etc.. allround key.",
  };
  // From the cleared screen's cursor on: column 2 of row 3, then the left margin.
  for (size_t i = 0; i < help.size(); ++i) {
    EXPECT_EQ(RowText(*Pelmo->Screen, static_cast<int>(3 + i)), (i == 0 ? "  " : "") + help[i]);
  }
  // The page replaced what was on the screen.
  for (int row = 0; row < 24; ++row) {
    EXPECT_EQ(RowText(*Pelmo->Screen, row).find("something"), std::string::npos) << row;
  }
  // The keys that came since follow, after a blank row.
  EXPECT_EQ(RowText(*Pelmo->Screen, 8), "");
  EXPECT_EQ(RowText(*Pelmo->Screen, 9), "1-4: read the disk in that drive.");
  EXPECT_EQ(RowText(*Pelmo->Screen, 10), "W: write an image to the disk in D1.");
  const auto first = std::find(Log.begin(), Log.end(), help.front());
  ASSERT_NE(first, Log.end());
  EXPECT_EQ(std::vector<std::string>(first, first + static_cast<std::ptrdiff_t>(help.size())),
            help);
}

TEST_F(FormTest, F2TogglesTheOverlayAndF3TheMapOnlyWhenThereIsOne) {
  Create(false);
  ui::TAtariScreen& screen = *Pelmo->Screen;
  screen.Dirty = false;

  SendKey(Window(), Qt::Key_F2);
  EXPECT_TRUE(screen.OverlayShown);
  EXPECT_TRUE(screen.Dirty);
  SendKey(Window(), Qt::Key_F2);
  EXPECT_FALSE(screen.OverlayShown);

  // No map yet: F3 changes nothing, not even the repaint flag.
  screen.Dirty = false;
  const auto cells = screen.ScreenBuffer;
  const auto image = std::vector<uint32_t>(screen.Pixels(), screen.Pixels() + 640 * 384);
  SendKey(Window(), Qt::Key_F3);
  EXPECT_EQ(screen.DiskMap, nullptr);
  EXPECT_FALSE(screen.Dirty);
  EXPECT_FALSE(screen.OverlayShown);
  EXPECT_EQ(screen.ScreenBuffer, cells);
  EXPECT_EQ(std::vector<uint32_t>(screen.Pixels(), screen.Pixels() + 640 * 384), image);
  EXPECT_EQ(Pelmo->PendingKey(), 0);

  ui::TDiskMap map(Pelmo->Session().ConfigRef(), 18, 40);
  screen.DiskMap = &map;
  const bool before = map.Visible;
  SendKey(Window(), Qt::Key_F3);
  EXPECT_NE(map.Visible, before);
  EXPECT_TRUE(screen.Dirty);
  SendKey(Window(), Qt::Key_F3);
  EXPECT_EQ(map.Visible, before);
  screen.DiskMap = nullptr;
}

TEST_F(FormTest, ClosingTheWindowSavesTheConfigurationAndEndsTheProgram) {
  Create(false);
  Pelmo->Session().Config().FontColor = 0x2A;
  Pelmo->Session().Config().CommandLine = ui::DTR;
  EXPECT_TRUE(Window().close());
  EXPECT_TRUE(App.Terminated());
  const ui::TConfig saved(ui::TConfig::DefaultPath());
  EXPECT_EQ(saved.FontColor, 0x2A);
  EXPECT_EQ(saved.CommandLine, ui::DTR);
}

TEST_F(FormTest, AKeyWaitReturnsZeroOnceTheProgramEnds) {
  Create(false);
  QTimer::singleShot(60, [this] {
    SendKey(Window(), Qt::Key_Escape, "\x1b");
    SendKey(Window(), Qt::Key_Escape, "\x1b");
  });
  EXPECT_EQ(Pelmo->GetKey(), 0);
  EXPECT_TRUE(App.Terminated());
  EXPECT_EQ(Pelmo->GetKey(), 0);
}

TEST_F(FormTest, TheStartUpSequenceDrawsBothPicturesThenStartsTheRunLoop) {
  std::vector<uint32_t> imageAtInstall;
  App.OnInstall = [this, &imageAtInstall] {
    imageAtInstall.assign(Pelmo->Screen->Pixels(), Pelmo->Screen->Pixels() + 640 * 384);
  };
  Create(true, true);
  EXPECT_EQ(App.IdleInstalls, 0);
  // A pass started where none may start would wait for keys: end it in time. The timer goes with
  // the test, so that it never fires into a later one.
  QObject guard;
  QTimer::singleShot(15000, &guard, [this] { App.Terminate(); });
  const auto start = std::chrono::steady_clock::now();
  while (App.IdleInstalls == 0 &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(App.IdleInstalls, 1);
  EXPECT_FALSE(Pelmo->StartingUp());
  EXPECT_TRUE(Pelmo->Timer1->Enabled());
  // 40 x 50 ms, 666 ms, 40 x 10 ms and 3000 ms of waiting at the least.
  EXPECT_GE(took, std::chrono::milliseconds(6066));

  // The second picture lies over the first on rows 126..269; the rest is the blank screen.
  const std::span<const uint8_t> picture = platform::FindResource("SPLASH2");
  ASSERT_EQ(imageAtInstall.size(), 640u * 384u);
  const uint32_t background = ui::PaletteColor(Pelmo->Session().Config().BgColor);
  int wrong = 0;
  for (int y = 0; y < 384; ++y) {
    for (int x = 0; x < 640; ++x) {
      const uint32_t expected =
          y >= 126 && y < 270 ? ui::PaletteColor(picture[static_cast<size_t>(x * 144 + y - 126)])
                              : background;
      wrong += imageAtInstall[static_cast<size_t>(y * 640 + x)] != expected ? 1 : 0;
    }
  }
  EXPECT_EQ(wrong, 0);

  // Every step asked for its sound; the players' threads may still be on their way.
  for (int i = 0; i < 200 && (Sound.Count("s_19200bps") < 40 || Sound.Count("s_turbo") < 40); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Sound.Count("s_19200bps"), 40);
  EXPECT_EQ(Sound.Count("s_turbo"), 40);
}

TEST_F(FormTest, ClosingDuringTheStartUpSequenceNeverStartsTheRunLoop) {
  Create(true, true);
  // Timers fire only at the sequence's one point of message processing.
  QTimer::singleShot(300, [this] { Window().close(); });
  const auto start = std::chrono::steady_clock::now();
  while (Pelmo->StartingUp() &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  EXPECT_FALSE(Pelmo->StartingUp());
  EXPECT_TRUE(App.Terminated());
  EXPECT_EQ(App.IdleInstalls, 0);
  EXPECT_TRUE(std::filesystem::exists(ui::TConfig::DefaultPath()));
  EXPECT_EQ(App.Run(), 0);
}

// The run loop as the windowed program runs it, with a pass that waits for keys: while the pass
// processes messages the idle lock is held, so no second pass starts inside it; a pass that an
// error leaves is reported and the next one runs.
TEST_F(FormTest, ThePassHoldsTheIdleLockAndAnErrorDoesNotStopTheNextPass) {
  // No interface: every pass says "Press any key to try again." and waits for one key.
  std::string error;
  Library = sim::CreateVirtualInterface("devices=0,pace=fast", error);
  ASSERT_NE(Library, nullptr) << error;
  platform::SetFtdi(Library.get());
  Create(false, true);
  int depth = 0;
  int deepest = 0;
  int passes = 0;
  App.SetOnIdle([this, &depth, &deepest, &passes](bool& done) {
    ++passes;
    deepest = std::max(deepest, ++depth);
    Pelmo->MainLoop(done);
    --depth;
  });
  // The first "Press any key" line fails as a broken log would.
  bool thrown = false;
  std::vector<int> locksInPass;  // seen by the pass's own writes, outside any tick
  Pelmo->Screen->SetLogSink([this, &thrown, &locksInPass](const std::string& line) {
    Log.push_back(line);
    locksInPass.push_back(App.IdleLockCount());
    if (!thrown && line == "Press any key to try again.") {
      thrown = true;
      throw platform::EWriteError("log write failed");
    }
  });

  std::vector<int> locksSeen;
  QTimer keys;
  keys.setInterval(150);
  QObject::connect(&keys, &QTimer::timeout, [&] {
    if (depth > 0) locksSeen.push_back(App.IdleLockCount());
    if (passes >= 3) {
      App.Terminate();
      return;
    }
    SendKey(Window(), Qt::Key_X, "x");
  });
  keys.start();
  // A hung loop still ends; the timer goes with the test, never firing into a later one.
  QObject guard;
  QTimer::singleShot(10000, &guard, [this] { App.Terminate(); });
  App.Run();
  keys.stop();

  EXPECT_GE(passes, 3);
  EXPECT_EQ(deepest, 1);
  EXPECT_EQ(App.IdleLockCount(), 0);
  ASSERT_EQ(App.Errors.size(), 1u);
  EXPECT_EQ(App.Errors[0], "log write failed");
  // Whatever ran inside a pass ran while the pass held the lock.
  ASSERT_FALSE(locksInPass.empty());
  for (const int locks : locksInPass) EXPECT_EQ(locks, 1);
  // Keys came during the pass's key waits, in a tick or not: the pass's lock was held.
  ASSERT_FALSE(locksSeen.empty());
  for (const int locks : locksSeen) EXPECT_GE(locks, 1);
}

}  // namespace

int main(int argc, char** argv) {
  // Also when the test list is asked for outside ctest's environment.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

namespace {

// The window closed, or Escape pressed twice, while the disk is read: the reading stops at the
// next sector, what was read is kept beside the target, and the target stays as it was. The
// window closed ends the program; two Escapes only the reading, the first saying where what was
// read goes.
class FormStopsTheReading : public FormTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FormStopsTheReading, AndKeepsWhatWasRead) {
  const bool closeWindow = GetParam();
  const testsupport::TTempDir dir("pelmo-form-stop");
  const std::string target = (dir / "disk.atr").string();
  {
    std::ofstream old(target, std::ios::binary);
    old << "an image made before";
  }
  std::string error;
  // At the wire's speed, so that the reading is under way when the window goes.
  Library = sim::CreateVirtualInterface("pace=wire", error);
  ASSERT_NE(Library, nullptr) << error;
  Scope.reset();
  Scope.emplace(&App, nullptr, &Sound, Library.get());
  platform::TOptionDialogs dialogs({target, true}, stderr);
  platform::SetDialogs(&dialogs);
  Create(false);
  ASSERT_EQ(Pelmo->InitDrives(), 1);
  QTimer::singleShot(100, [this] { SendKey(Window(), Qt::Key_Return, "\r"); });
  QObject guard;  // the timer goes with the test
  QTimer::singleShot(1500, &guard, [this, closeWindow] {
    if (closeWindow) {
      Window().close();
    } else {
      SendKey(Window(), Qt::Key_Escape, "\x1b");
      SendKey(Window(), Qt::Key_Escape, "\x1b");
    }
  });
  Pelmo->rescue(1);
  platform::SetDialogs(nullptr);
  EXPECT_EQ(App.Terminated(), closeWindow);
  std::ifstream old(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), std::istreambuf_iterator<char>()),
            "an image made before");
  const std::string partial = (dir / "disk.partial.atr").string();
  ASSERT_TRUE(std::filesystem::exists(partial));
  EXPECT_EQ(std::filesystem::file_size(partial), 92176u);
  bool said = false;
  for (const std::string& line : Log) said |= line.rfind("Interrupted at sector ", 0) == 0;
  EXPECT_TRUE(said);
  const bool warned =
      std::find(Log.begin(), Log.end(),
                "Escape again stops the reading: what was read goes to disk.partial.atr") !=
      Log.end();
  EXPECT_EQ(warned, !closeWindow);
}

// Answers the save and the open dialog with a file and every question yes, and keeps the
// questions.
class TYesDialogs final : public platform::TDialogs {
 public:
  explicit TYesDialogs(std::string file) : File(std::move(file)) {}
  bool ExecuteSave(const platform::TSaveDialogOptions&, std::string& fileName) override {
    fileName = File;
    return true;
  }
  bool ExecuteOpen(const platform::TOpenDialogOptions&, std::string& fileName) override {
    fileName = File;
    return true;
  }
  platform::TModalResult Question(const std::string& caption, const std::string&,
                                  platform::TModalResult preferred) override {
    Captions.push_back(caption);
    Preferred.push_back(preferred);
    return Enter ? preferred : platform::TModalResult::mrYes;
  }
  void ShowMessage(const std::string&) override {}
  void ShowError(const std::string&) override {}
  std::string File;
  std::vector<std::string> Captions;
  std::vector<platform::TModalResult> Preferred;  // what ENTER would have answered
  bool Enter = false;  // answer every question as ENTER does instead of yes
};

// ENTER at the overwrite question keeps the image that is there: nothing is read or replaced.
TEST_F(FormTest, EnterAtTheOverwriteQuestionKeepsTheOldImage) {
  const testsupport::TTempDir dir("pelmo-form-overwrite");
  const std::string target = (dir / "disk.atr").string();
  {
    std::ofstream old(target, std::ios::binary);
    old << "an image made before";
  }
  TYesDialogs dialogs(target);
  dialogs.Enter = true;
  platform::SetDialogs(&dialogs);
  Create(false);
  ASSERT_EQ(Pelmo->InitDrives(), 1);
  Library->ClearTrace();
  Pelmo->rescue(1);
  platform::SetDialogs(nullptr);

  EXPECT_EQ(dialogs.Captions, std::vector<std::string>{"Overwrite ??"});
  EXPECT_EQ(dialogs.Preferred, std::vector<platform::TModalResult>{platform::TModalResult::mrNo});
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
            "an image made before");
  for (const sim::TTraceEvent& event : Library->Trace()) {
    EXPECT_FALSE(event.Kind == sim::trace_frame_taken && event.Bytes.size() == 5 &&
                 event.Bytes[1] == 'R')
        << "a sector was read";
  }
}

// A partial image beside the file chosen: the window offers to resume, keeps its good sectors
// and asks the drive for the rest only; the result then stays on the screen, the map with its
// legend, until a key is pressed.
TEST_F(FormTest, TheWindowOffersToResumeAndHoldsTheResultUntilAKey) {
  const testsupport::TTempDir dir("pelmo-form-resume");
  const std::string target = (dir / "disk.atr").string();
  // What an interrupted reading of the demo disk left: its sectors 1 to 700 (400, bad on the
  // drive, among them), and 0xA5 where it was not read.
  const auto demo = platform::FindResource("DEMODISK");
  std::vector<uint8_t> partial(demo.begin(), demo.end());
  ASSERT_EQ(partial.size(), 92176u);
  std::fill(partial.begin() + 16 + 700 * 128, partial.end(), 0xA5);
  {
    std::ofstream out((dir / "disk.partial.atr").string(), std::ios::binary);
    out.write(reinterpret_cast<const char*>(partial.data()),
              static_cast<std::streamsize>(partial.size()));
    archive::TRescueReport report;
    report.Tracks = 40;
    report.SectorsPerTrack = 18;
    report.BytesPerSector = 128;
    report.States.assign(720, archive::sect_not_initialized_status);
    const auto sector = [&partial](size_t n) { return partial.data() + 16 + (n - 1) * 128; };
    for (size_t n = 1; n <= 700; ++n) {
      const bool zero = std::all_of(sector(n), sector(n) + 128, [](uint8_t b) { return b == 0; });
      report.States[n - 1] = zero ? archive::sect_empty_status : archive::sect_ok_status;
    }
    // The pair agrees, and names the sectors that tell the disk.
    report.Hashes = platform::HashesOf(partial);
    for (const uint16_t n : archive::kIdentitySectors) {
      report.Identity.push_back({n, archive::IdentityHash(sector(n), 128)});
    }
    std::ofstream text((dir / "disk.partial.txt").string(), std::ios::binary);
    text << archive::ReportText(report);
  }
  TYesDialogs dialogs(target);
  platform::SetDialogs(&dialogs);
  Create(false);
  ASSERT_EQ(Pelmo->InitDrives(), 1);
  Library->ClearTrace();
  QObject guard;  // the timers go with the test
  QTimer::singleShot(100, &guard, [this] { SendKey(Window(), Qt::Key_Return, "\r"); });
  // Once the image is there, the result is on the screen: the map and its legend stay.
  bool held = false;
  std::function<void()> next;
  std::function<void()> look = [&] {
    if (!std::filesystem::exists(target) || !std::filesystem::exists(dir / "disk.png")) {
      QTimer::singleShot(50, &guard, look);
      return;
    }
    QTimer::singleShot(300, &guard, [&] {
      held = Pelmo->DiskMap() != nullptr && Pelmo->DiskMap()->Visible &&
             Pelmo->DiskMap()->LegendShown();
      SendKey(Window(), Qt::Key_Space, " ");
      QTimer::singleShot(200, &guard, next);
    });
  };
  // The result may take more than one page (its lines, then the directory): a key a page.
  next = [&] {
    if (Pelmo->DiskMap() == nullptr || !Pelmo->DiskMap()->Visible) return;
    SendKey(Window(), Qt::Key_Space, " ");
    QTimer::singleShot(200, &guard, next);
  };
  QTimer::singleShot(100, &guard, look);
  Pelmo->rescue(1);
  platform::SetDialogs(nullptr);

  EXPECT_EQ(dialogs.Captions, std::vector<std::string>{"Resume ??"});
  EXPECT_TRUE(held);
  ASSERT_NE(Pelmo->DiskMap(), nullptr);
  EXPECT_FALSE(Pelmo->DiskMap()->Visible);
  EXPECT_FALSE(Pelmo->DiskMap()->LegendShown());
  std::ifstream in(target, std::ios::binary);
  const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  ASSERT_EQ(image.size(), partial.size());
  EXPECT_TRUE(std::equal(image.begin() + 16, image.begin() + 16 + 700 * 128, partial.begin() + 16));
  EXPECT_FALSE(
      std::equal(image.begin() + 16 + 700 * 128, image.end(), partial.begin() + 16 + 700 * 128));
  // Only the sectors that tell the disk and 701 to 720 were asked for (and 721, past the end).
  for (const sim::TTraceEvent& event : Library->Trace()) {
    if (event.Kind != sim::trace_frame_taken || event.Bytes.size() != 5 || event.Bytes[1] != 'R') {
      continue;
    }
    const int n = event.Bytes[2] | event.Bytes[3] << 8;
    EXPECT_TRUE(n >= 701 || n <= 3 || n == 360) << n;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "disk.partial.atr"));
}

INSTANTIATE_TEST_SUITE_P(Ways, FormStopsTheReading, ::testing::Values(true, false),
                         [](const auto& info) {
                           return std::string(info.param ? "WindowClosed" : "EscapeTwice");
                         });

}  // namespace
