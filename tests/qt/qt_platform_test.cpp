// The application and the window over Qt, on Qt's offscreen platform: the idle timer and its
// lock, nested message processing, the close event, errors kept out of Qt's loop, the window's
// size and the image drawn in it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QImage>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPalette>
#include <QPushButton>
#include <QTimer>
#include <QWindow>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/qt/QtApplication.h"
#include "platform/qt/QtDialogs.h"
#include "platform/qt/QtForm.h"

namespace {

using Clock = std::chrono::steady_clock;

// The application with its error box replaced by a record of the messages.
class TTestApplication final : public platform::TQtApplication {
 public:
  std::vector<std::string> Reported;

 protected:
  void ShowErrorBox(const std::string& message) override { Reported.push_back(message); }
};

// Stands in for the program's form logic: it records what the window delivers and lets a test hook
// key-down and close, to consume a key or throw.
struct TRecordingEvents : platform::TFormEvents {
  void FormKeyDown(uint16_t& key) override {
    // Recorded before the hook runs, so a key the hook sets to 0 still shows in Downs with the
    // code it arrived with.
    Downs.push_back(key);
    if (OnKeyDown) OnKeyDown(key);
  }
  void FormKeyPress(char& key) override { Presses.push_back(static_cast<uint8_t>(key)); }
  void FormClose() override {
    // Counted before the hook, so a close whose hook throws is still counted.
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

// Processes messages for a while (the GUI thread's own polling, as a key wait does it).
void ProcessFor(platform::TApplication& app, std::chrono::milliseconds duration) {
  // The duration is a lower bound: a handler run by ProcessMessages may itself take longer, and
  // the deadline is looked at only after it returns.
  const auto until = Clock::now() + duration;
  while (Clock::now() < until) {
    app.ProcessMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Asks the window to close as its close button does, through the event queue.
void PostCloseRequest(QWidget& widget) {
  // The native window handle is null until the widget has been shown. A failed assertion leaves
  // only this helper, and the calling test goes on.
  ASSERT_NE(widget.windowHandle(), nullptr);
  // The queue takes ownership of the event, hence the new. Nothing happens until messages are next
  // processed.
  QCoreApplication::postEvent(widget.windowHandle(), new QCloseEvent);
}

struct QtApplication : ::testing::Test {
  TTestApplication App;
};

TEST_F(QtApplication, IdleLockSuspendsTheIdleTimerAndNestingNeverReentersTheHandler) {
  EXPECT_FALSE(App.IdleTimerActive()) << "no handler: nothing to spin for";
  int calls = 0;
  int depth = 0;
  int deepest = 0;
  App.SetOnIdle([&](bool& done) {
    ++calls;
    deepest = std::max(deepest, ++depth);
    // This gives the idle timer its chance to fire inside the handler. Were the handler entered
    // again, depth would reach 2 and deepest would show it.
    ProcessFor(App, std::chrono::milliseconds(10));  // a pass processes messages
    --depth;
    done = false;  // due again at once
  });
  EXPECT_TRUE(App.IdleTimerActive());

  // Two locks need two unlocks: after the first IdleUnlock the count is still 1 and the handler
  // must stay silent.
  App.IdleLock();
  App.IdleLock();
  EXPECT_FALSE(App.IdleTimerActive());
  ProcessFor(App, std::chrono::milliseconds(30));
  EXPECT_EQ(calls, 0);
  App.IdleUnlock();
  ProcessFor(App, std::chrono::milliseconds(30));
  EXPECT_EQ(calls, 0) << "the lock is counted";
  App.IdleUnlock();
  EXPECT_EQ(App.IdleLockCount(), 0);
  ProcessFor(App, std::chrono::milliseconds(50));
  EXPECT_GE(calls, 2);
  EXPECT_EQ(deepest, 1);
  // The handler refers to this test's locals, while App belongs to the fixture and outlives them,
  // so it is taken out before they go.
  App.SetOnIdle(nullptr);
  EXPECT_FALSE(App.IdleTimerActive());
}

TEST_F(QtApplication, HandlerLeavingDoneWaitsForTheNextEvent) {
  int calls = 0;
  // The handler leaves its argument untouched, which has to count as done: one call in 50 ms, and
  // then the idle timer rests.
  App.SetOnIdle([&](bool&) { ++calls; });
  ProcessFor(App, std::chrono::milliseconds(50));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(App.IdleTimerActive());
  // The next tick of any timer makes it due once more.
  auto timer = App.CreateTimer();
  // At 20 ms, 110 ms hold about five ticks, each good for one more idle call on top of the first,
  // so about six. The bounds 3 and 8 leave room for a slow machine but still catch a handler that
  // spins.
  timer->SetInterval(20);
  timer->SetOnTimer([] {});
  timer->SetEnabled(true);
  ProcessFor(App, std::chrono::milliseconds(110));
  EXPECT_GE(calls, 3);
  EXPECT_LE(calls, 8);
}

TEST_F(QtApplication, TimersTickInsideNestedMessageProcessingButNotInsideThemselves) {
  auto outer = App.CreateTimer();
  auto inner = App.CreateTimer();
  int outerTicks = 0;
  int innerTicks = 0;
  int innerTicksInsideOuter = 0;
  // Due again many times over during its own 60 ms handler, so a timer that could re-enter itself
  // would be caught.
  outer->SetInterval(5);
  outer->SetOnTimer([&] {
    ++outerTicks;
    const int before = innerTicks;
    ProcessFor(App, std::chrono::milliseconds(60));
    // Only the difference across the nested processing counts, which leaves out inner ticks
    // delivered by the test's own loop.
    innerTicksInsideOuter += innerTicks - before;
  });
  inner->SetInterval(10);
  inner->SetOnTimer([&] { ++innerTicks; });
  outer->SetEnabled(true);
  inner->SetEnabled(true);
  EXPECT_TRUE(outer->Enabled());
  // The outer tick comes after about 5 ms and holds this call for 60 ms more. By then the 20 ms
  // are over, so the loop normally ends after a single outer tick.
  ProcessFor(App, std::chrono::milliseconds(20));
  outer->SetEnabled(false);
  inner->SetEnabled(false);
  EXPECT_EQ(outerTicks, 1) << "the outer tick was not delivered again inside its handler";
  EXPECT_GE(innerTicksInsideOuter, 2);
}

TEST_F(QtApplication, ErrorInATimerHandlerIsReportedAndTheLoopGoesOn) {
  auto timer = App.CreateTimer();
  int ticks = 0;
  timer->SetInterval(5);
  // Tick 1 throws a standard exception, tick 2 a plain int that has no message, tick 3 passes
  // quietly and tick 4 ends the loop. Reaching 4 proves that neither error stopped the timer.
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
  // The order matters: the idle handler runs before the first 5 ms tick is due, so its error is
  // reported first.
  EXPECT_EQ(App.Reported[0], "idle");
  EXPECT_EQ(App.Reported[1], "Cannot create file \"pelmo.ini\"");
  EXPECT_EQ(App.Reported[2], "Unknown error");
}

struct QtForm : QtApplication {
  void SetUp() override {
    Surface = App.CreateForm();
    // A second, non-owning view of the object Surface owns, needed to reach the Qt widget behind
    // the interface.
    Form = static_cast<platform::TQtForm*>(Surface.get());
    Surface->SetBounds(102, 134, 672, 416);
    Surface->SetCaption("Pelmo v.1.0.0.0");
    Surface->SetEvents(&Events);
    Surface->Show();
    App.ProcessMessages();
  }
  void SendKey(int key, const QString& text) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    // Delivered synchronously: the recorded keys can be checked as soon as this returns, without
    // processing messages.
    QCoreApplication::sendEvent(&Form->Widget(), &press);
  }
  std::unique_ptr<platform::TFormSurface> Surface;
  platform::TQtForm* Form = nullptr;
  TRecordingEvents Events;
};

TEST_F(QtForm, CloseInsideNestedProcessingSavesThroughFormCloseAndEndsTheLoop) {
  auto timer = App.CreateTimer();
  bool closedInside = false;
  timer->SetInterval(10);
  timer->SetOnTimer([&] {
    timer->SetEnabled(false);
    // A long operation polling for messages, as a key wait does.
    PostCloseRequest(Form->Widget());
    ProcessFor(App, std::chrono::milliseconds(30));
    // Taken while the handler still runs, so it is true only if the nested processing handled the
    // close and not the outer loop afterwards.
    closedInside = Events.Closes == 1 && App.Terminated();
  });
  // Starts as true so that the check below also fails when FormClose never ran.
  bool terminatedInClose = true;
  Events.OnClose = [&] { terminatedInClose = App.Terminated(); };
  timer->SetEnabled(true);
  EXPECT_EQ(App.Run(), 0);
  EXPECT_TRUE(closedInside);
  EXPECT_FALSE(terminatedInClose) << "FormClose runs before the termination";
  EXPECT_EQ(Events.Closes, 1);
  EXPECT_FALSE(Form->Widget().isVisible());
}

TEST_F(QtForm, TerminatingDoesNotSaveAndAFailingSaveStillCloses) {
  // A double Escape: terminated inside the loop, which then ends; nothing is saved.
  auto timer = App.CreateTimer();
  timer->SetInterval(5);
  timer->SetOnTimer([&] {
    App.Terminate();
    ProcessFor(App, std::chrono::milliseconds(10));
  });
  timer->SetEnabled(true);
  EXPECT_EQ(App.Run(), 0);
  Form->Widget().close();
  EXPECT_EQ(Events.Closes, 0);
  EXPECT_EQ(App.Run(), 0) << "returns at once once terminated";

  // A fresh application, since App is already terminated and could not show that the failing close
  // is what ends the program.
  TTestApplication other;
  auto surface = other.CreateForm();
  TRecordingEvents events;
  events.OnClose = [] { throw std::runtime_error("Cannot write \"pelmo.ini\""); };
  surface->SetEvents(&events);
  surface->Show();
  auto& widget = static_cast<platform::TQtForm&>(*surface).Widget();
  PostCloseRequest(widget);
  ProcessFor(other, std::chrono::milliseconds(20));
  EXPECT_EQ(events.Closes, 1);
  EXPECT_TRUE(other.Terminated());
  EXPECT_FALSE(widget.isVisible());
  EXPECT_EQ(other.Reported, std::vector<std::string>{"Cannot write \"pelmo.ini\""});
}

TEST_F(QtForm, KeysBecomeKeyDownThenKeyPressUnlessConsumed) {
  // Setting the key to 0 consumes it: 27 and 112 appear in Downs but have no entry in Presses. F3
  // is not consumed, yet it carries no text and so gives no press either.
  Events.OnKeyDown = [](uint16_t& key) {
    if (key == 27 || key == 112) key = 0;
  };
  SendKey(Qt::Key_A, "a");
  SendKey(Qt::Key_1, "1");
  SendKey(Qt::Key_Return, "\r");
  SendKey(Qt::Key_Enter, "\r");
  SendKey(Qt::Key_Space, " ");
  SendKey(Qt::Key_Escape, "\x1b");
  SendKey(Qt::Key_F1, "");
  SendKey(Qt::Key_F3, "");
  SendKey(Qt::Key_Adiaeresis, QString(QChar(0xE4)));
  EXPECT_EQ(Events.Downs, (std::vector<uint16_t>{'A', '1', 13, 13, 32, 27, 112, 114, 0xDF}));
  EXPECT_EQ(Events.Presses, (std::vector<uint8_t>{'a', '1', 13, 13, 32, 0xE4}));

  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&Form->Widget(), &release);
  EXPECT_EQ(Events.MouseUps, 1);

  // An exception must not pass through Qt's event delivery, so the window has to catch it and hand
  // it to the application's error box.
  Events.OnKeyDown = [](uint16_t&) { throw std::runtime_error("key"); };
  SendKey(Qt::Key_B, "b");
  EXPECT_EQ(App.Reported, std::vector<std::string>{"key"});
}

TEST(VirtualKeys, QtKeysMapToTheFormsCodes) {
  // Letters and digits map to their upper-case ASCII codes, and both Enter keys give 13.
  const std::pair<int, uint16_t> cases[] = {
      {Qt::Key_Escape, 27}, {Qt::Key_F1, 112},  {Qt::Key_F2, 113},    {Qt::Key_F3, 114},
      {Qt::Key_F4, 115},    {Qt::Key_F12, 123}, {Qt::Key_Return, 13}, {Qt::Key_Enter, 13},
      {Qt::Key_Space, 32},  {Qt::Key_0, '0'},   {Qt::Key_9, '9'},     {Qt::Key_A, 'A'},
      {Qt::Key_Z, 'Z'},     {Qt::Key_Left, 37}, {Qt::Key_Shift, 16},  {Qt::Key_Backspace, 8},
  };
  for (const auto& [qtKey, expected] : cases) {
    EXPECT_EQ(platform::VirtualKeyFromQt(qtKey), expected) << std::hex << qtKey;
  }
}

TEST_F(QtForm, IsFixedSizeAndDrawsTheCallersImageAt16x16) {
  QWidget& widget = Form->Widget();
  EXPECT_EQ(widget.minimumSize(), QSize(672, 416));
  EXPECT_EQ(widget.maximumSize(), QSize(672, 416));
  EXPECT_EQ(widget.size(), QSize(672, 416));
  EXPECT_EQ(Surface->Caption(), "Pelmo v.1.0.0.0");
  EXPECT_EQ(widget.windowTitle(), QString("Pelmo v.1.0.0.0"));

  // B, G, R, A bytes; a distinct colour at the image's corners.
  std::vector<uint32_t> image(640 * 384, 0xFF204080u);
  image.front() = 0xFF0000FFu;
  // Pixels are stored row by row, 640 to a row: index 639 is the top right corner, and back() is
  // the bottom right one.
  image[639] = 0xFF00FF00u;
  image.back() = 0xFFFF0000u;
  Surface->DrawImage(16, 16, image.data(), 640, 384);
  // Grabbing makes the widget paint itself, so the checks see what its painting produces. In RGB32
  // the alpha reads as 0xFF, which the expected values include.
  QImage shot = widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(shot.size(), QSize(672, 416));
  EXPECT_EQ(shot.pixel(16, 16), 0xFF0000FFu);
  EXPECT_EQ(shot.pixel(16 + 639, 16), 0xFF00FF00u);
  EXPECT_EQ(shot.pixel(16 + 639, 16 + 383), 0xFFFF0000u);
  EXPECT_EQ(shot.pixel(300, 200), 0xFF204080u);
  // The frame keeps the window's background.
  const QRgb background = widget.palette().color(QPalette::Window).rgb();
  // The frame is 16 pixels wide: 16 + 640 = 656 and 16 + 384 = 400, so (15,15) and (656,400) are
  // the nearest pixels diagonally outside the image.
  for (const QPoint p : {QPoint(0, 0), QPoint(15, 15), QPoint(656, 400), QPoint(671, 415)}) {
    EXPECT_EQ(shot.pixel(p), background) << p.x() << "," << p.y();
  }

  // The image is the caller's buffer, not a copy.
  image[200 * 640 + 300] = 0xFF123456u;
  shot = widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
  EXPECT_EQ(shot.pixel(16 + 300, 16 + 200), 0xFF123456u);
}

// ENTER in a question box presses the answer the caller prefers.
TEST(QtDialogs, TheQuestionsDefaultButtonIsThePreferredAnswer) {
  for (const auto preferred : {platform::TModalResult::mrNo, platform::TModalResult::mrYes}) {
    QMessageBox::StandardButton shown = QMessageBox::NoButton;
    // Question blocks in its own modal loop, so the click must come from a timer. A std::function
    // lets the lambda schedule itself again every 10 ms until the box is up.
    std::function<void()> press = [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr || box->defaultButton() == nullptr) {
        QTimer::singleShot(10, press);
        return;
      }
      // Read before the click, which closes the box.
      shown = box->standardButton(box->defaultButton());
      box->defaultButton()->click();
    };
    QTimer::singleShot(10, press);
    platform::TQtDialogs dialogs;
    EXPECT_EQ(dialogs.Question("Overwrite ??", "File :a.atr exists.", preferred), preferred);
    EXPECT_EQ(shown,
              preferred == platform::TModalResult::mrNo ? QMessageBox::No : QMessageBox::Yes);
  }
}

TEST(QtDialogText, FiltersAndLineEnds) {
  EXPECT_EQ(platform::QtFilterFromPipes("Atari image ATR|*.atr"),
            QString("Atari image ATR (*.atr)"));
  // Names and patterns alternate between the pipes. Semicolons inside a pattern become spaces, and
  // ";;" separates the filters for Qt.
  EXPECT_EQ(platform::QtFilterFromPipes("Images|*.atr;*.xfd|All|*.*"),
            QString("Images (*.atr *.xfd);;All (*.*)"));
  EXPECT_EQ(platform::QtMessageText("File :a.atr exists.\n\rOverwrite ?"),
            QString("File :a.atr exists.\nOverwrite ?"));
  // Either order of the CR and LF pair, or one of them alone, gives a single line break.
  EXPECT_EQ(platform::QtMessageText("a\r\nb\rc\nd"), QString("a\nb\nc\nd"));
}

}  // namespace

int main(int argc, char** argv) {
  // Also when the tests are only listed, outside ctest's environment.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Qt reads the platform variable while this object is constructed, so it must be set before. The
  // object then has to outlive the tests, because widgets need it.
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
