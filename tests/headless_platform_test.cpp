// The application without a window: keys from a pipe, timer ticks, the idle handler and its
// lock, errors reported on a stream; and the dialogs answered by command-line options.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/headless/HeadlessApplication.h"
#include "platform/headless/OptionDialogs.h"

namespace {

using platform::THeadlessApplication;
using Clock = std::chrono::steady_clock;

// Everything written to a FILE*, read back.
class TCapturedStream {
 public:
  TCapturedStream() : File(std::tmpfile()) {}
  ~TCapturedStream() { std::fclose(File); }
  std::FILE* Get() const { return File; }
  std::vector<std::string> Lines() const {
    std::fflush(File);
    std::rewind(File);
    std::vector<std::string> lines;
    std::string line;
    for (int c = std::fgetc(File); c != EOF; c = std::fgetc(File)) {
      if (c == '\n') {
        lines.push_back(line);
        line.clear();
      } else {
        line.push_back(static_cast<char>(c));
      }
    }
    std::fseek(File, 0, SEEK_END);
    return lines;
  }

 private:
  std::FILE* File;
};

class TPipe {
 public:
  TPipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    Read = fds[0];
    Write = fds[1];
  }
  ~TPipe() {
    CloseWrite();
    ::close(Read);
  }
  void Type(const std::string& bytes) {
    ASSERT_EQ(::write(Write, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void CloseWrite() {
    if (Write >= 0) ::close(Write);
    Write = -1;
  }
  int Read = -1;
  int Write = -1;
};

// A form that records its events, with a key wait as the program's own (LastKey, polling).
struct TRecordingForm : platform::TFormEvents {
  explicit TRecordingForm(THeadlessApplication& app) : App(app), Surface(app.CreateForm()) {
    Surface->SetEvents(this);
  }
  void FormKeyDown(uint16_t& key) override {
    Downs.push_back(key);
    if (ConsumeDown) key = 0;
  }
  void FormKeyPress(char& key) override {
    Presses.push_back(static_cast<uint8_t>(key));
    LastKey = static_cast<uint8_t>(key);
  }
  void FormClose() override {
    ++Closes;
    ClosedWhileTerminated = App.Terminated();
  }
  void FormMouseUp() override {}

  // Waits for a character key or termination; gives up after a generous bound.
  uint8_t GetKey() {
    LastKey = 0;
    App.KeyWaitBegin();
    const auto limit = Clock::now() + std::chrono::seconds(5);
    while (!App.Terminated() && LastKey == 0 && Clock::now() < limit) {
      App.ProcessMessages();
      if (LastKey == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    App.KeyWaitEnd();
    return LastKey;
  }

  THeadlessApplication& App;
  std::unique_ptr<platform::TFormSurface> Surface;
  std::vector<uint16_t> Downs;
  std::vector<uint8_t> Presses;
  uint8_t LastKey = 0;
  bool ConsumeDown = false;
  int Closes = 0;
  bool ClosedWhileTerminated = true;
};

struct HeadlessApplication : ::testing::Test {
  TPipe Input;
  TCapturedStream Errors;
  THeadlessApplication App{Input.Read, Errors.Get()};
  TRecordingForm Form{App};
};

TEST_F(HeadlessApplication, TypesOneByteOfInputPerKeyWait) {
  Input.Type("ab1");
  // Nobody waits: nothing is typed, the bytes stay for the waits to come.
  for (int i = 0; i < 5; ++i) App.ProcessMessages();
  EXPECT_TRUE(Form.Downs.empty());

  App.KeyWaitBegin();
  for (int i = 0; i < 5; ++i) App.ProcessMessages();
  App.KeyWaitEnd();
  EXPECT_EQ(Form.Downs, (std::vector<uint16_t>{'A'}));
  EXPECT_EQ(Form.Presses, (std::vector<uint8_t>{'a'}));

  EXPECT_EQ(Form.GetKey(), 'b');
  EXPECT_EQ(Form.GetKey(), '1');
  EXPECT_EQ(Form.Downs, (std::vector<uint16_t>{'A', 'B', '1'}));
  EXPECT_FALSE(App.Terminated());
}

TEST_F(HeadlessApplication, MapsBytesToKeyCodesAndCharacters) {
  struct TCase {
    char Byte;
    uint16_t Down;
    uint8_t Press;
  };
  const TCase cases[] = {
      {'\n', 13, 13},  {'\r', 13, 13}, {' ', 32, 32},   {'1', '1', '1'},  {'x', 'X', 'x'},
      {'Q', 'Q', 'Q'}, {27, 27, 27},   {'\t', 9, '\t'}, {'.', 0xDF, '.'},
  };
  for (const TCase& c : cases) {
    Form.Downs.clear();
    Form.Presses.clear();
    Input.Type(std::string(1, c.Byte));
    EXPECT_EQ(Form.GetKey(), c.Press) << "byte " << int(c.Byte);
    EXPECT_EQ(Form.Downs, std::vector<uint16_t>{c.Down}) << "byte " << int(c.Byte);
  }
}

TEST_F(HeadlessApplication, ConsumedKeysDoNotEndTheWait) {
  // Escape and F1 are consumed by the form: the same wait goes on to the next byte.
  Form.ConsumeDown = true;
  Input.Type("\x1b\x1b");
  App.KeyWaitBegin();
  for (int i = 0; i < 5; ++i) App.ProcessMessages();
  App.KeyWaitEnd();
  EXPECT_EQ(Form.Downs, (std::vector<uint16_t>{27, 27}));
  EXPECT_TRUE(Form.Presses.empty());

  Form.ConsumeDown = false;
  Form.Downs.clear();
  Input.Type(
      "\x1b"
      "ab");
  App.KeyWaitBegin();
  for (int i = 0; i < 5; ++i) App.ProcessMessages();
  App.KeyWaitEnd();
  EXPECT_EQ(Form.Downs, std::vector<uint16_t>{27}) << "a character ends the wait's typing";
  EXPECT_EQ(Form.Presses, std::vector<uint8_t>{27});
}

TEST_F(HeadlessApplication, EndOfInputClosesTheFormOnceAndTerminates) {
  Input.Type("1");
  Input.CloseWrite();
  EXPECT_EQ(Form.GetKey(), '1');
  EXPECT_FALSE(App.Terminated());
  EXPECT_EQ(Form.GetKey(), 0);
  EXPECT_TRUE(App.Terminated());
  EXPECT_EQ(Form.Closes, 1);
  EXPECT_FALSE(Form.ClosedWhileTerminated) << "FormClose runs before the termination";
  EXPECT_EQ(Form.GetKey(), 0);
  EXPECT_EQ(Form.Closes, 1);
}

TEST_F(HeadlessApplication, EndOfInputAfterTerminationIsNoWindowClose) {
  // A script that ends with two Escapes: the form terminates (its key handler consumes the
  // Escapes), then the input ends.
  Form.ConsumeDown = true;
  Input.Type("\x1b");
  Input.CloseWrite();
  App.Terminate();
  App.KeyWaitBegin();
  for (int i = 0; i < 5; ++i) App.ProcessMessages();
  App.KeyWaitEnd();
  EXPECT_EQ(Form.Closes, 0) << "the configuration must not be saved on this way out";
}

TEST_F(HeadlessApplication, RunEndsAtEndOfInputInsideTheIdleHandler) {
  Input.CloseWrite();
  int passes = 0;
  App.SetOnIdle([&](bool&) {
    ++passes;
    App.IdleLock();
    Form.GetKey();
    App.IdleUnlock();
  });
  EXPECT_EQ(App.Run(), 0);
  EXPECT_EQ(passes, 1);
  EXPECT_EQ(Form.Closes, 1);
}

TEST_F(HeadlessApplication, TimerTicksWhileAKeyWaitPolls) {
  auto timer = App.CreateTimer();
  int ticks = 0;
  timer->SetInterval(20);
  timer->SetOnTimer([&] { ++ticks; });
  timer->SetEnabled(true);
  const auto start = Clock::now();
  App.KeyWaitBegin();
  while (Clock::now() - start < std::chrono::milliseconds(200)) {
    App.ProcessMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  App.KeyWaitEnd();
  // No byte is waiting: the poll never blocks the ticks. Never more than one per interval.
  EXPECT_GE(ticks, 3);
  EXPECT_LE(ticks, 10);

  timer->SetEnabled(false);
  const int before = ticks;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  App.ProcessMessages();
  EXPECT_EQ(ticks, before);
}

TEST_F(HeadlessApplication, TimerIsNotFiredInsideItsOwnHandler) {
  auto timer = App.CreateTimer();
  int depth = 0;
  int deepest = 0;
  int ticks = 0;
  timer->SetInterval(5);
  timer->SetOnTimer([&] {
    ++ticks;
    deepest = std::max(deepest, ++depth);
    // The start-up pictures process messages inside a tick, for a while.
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(6));
      App.ProcessMessages();
    }
    --depth;
  });
  timer->SetEnabled(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(6));
  App.ProcessMessages();
  EXPECT_EQ(ticks, 1);
  EXPECT_EQ(deepest, 1);
}

TEST_F(HeadlessApplication, IdleHandlerWaitsForTheLockAndForTheNextTick) {
  auto timer = App.CreateTimer();
  int ticks = 0;
  int idleCalls = 0;
  int ticksAtFirstIdle = -1;
  App.IdleLock();
  timer->SetInterval(10);
  timer->SetOnTimer([&] {
    ++ticks;
    if (ticks == 3) App.IdleUnlock();
    if (ticks == 8) App.Terminate();
  });
  timer->SetEnabled(true);
  App.SetOnIdle([&](bool&) {
    if (ticksAtFirstIdle < 0) ticksAtFirstIdle = ticks;
    ++idleCalls;
  });
  App.Run();
  EXPECT_EQ(ticksAtFirstIdle, 3);
  // Done left as it came: one call per batch of messages, not a spin.
  EXPECT_GE(idleCalls, 4);
  EXPECT_LE(idleCalls, 6);
  EXPECT_EQ(App.IdleLockCount(), 0);
}

TEST_F(HeadlessApplication, IdleHandlerThatClearsDoneIsCalledAgainAtOnce) {
  int idleCalls = 0;
  App.SetOnIdle([&](bool& done) {
    done = false;
    if (++idleCalls == 100) App.Terminate();
  });
  const auto start = Clock::now();
  App.Run();
  EXPECT_EQ(idleCalls, 100);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
}

TEST_F(HeadlessApplication, ErrorsFromHandlersAreReportedAndTheLoopGoesOn) {
  auto timer = App.CreateTimer();
  int ticks = 0;
  timer->SetInterval(5);
  timer->SetOnTimer([&] {
    if (++ticks == 1) throw std::runtime_error("Cannot create file \"x.ini\"");
    if (ticks == 4) App.Terminate();
  });
  timer->SetEnabled(true);
  int idleCalls = 0;
  App.SetOnIdle([&](bool&) {
    if (++idleCalls == 1) throw std::runtime_error("first\nsecond");
  });
  EXPECT_EQ(App.Run(), 0);
  EXPECT_EQ(ticks, 4);
  EXPECT_GE(idleCalls, 2);

  struct TThrowingForm : TRecordingForm {
    using TRecordingForm::TRecordingForm;
    void FormKeyPress(char&) override { throw 42; }
  };
  TThrowingForm throwing(App);
  Input.Type("k");
  App.KeyWaitBegin();
  for (int i = 0; i < 3; ++i) App.ProcessMessages();
  App.KeyWaitEnd();
  EXPECT_EQ(throwing.Downs, std::vector<uint16_t>{'K'});

  const auto lines = Errors.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "first second");
  EXPECT_EQ(lines[1], "Cannot create file \"x.ini\"");
  EXPECT_EQ(lines[2], "Unknown error");
}

TEST(HeadlessForm, KeepsBoundsCaptionAndTheLastImage) {
  THeadlessApplication app(-1);
  auto surface = app.CreateForm();
  auto& form = static_cast<platform::THeadlessForm&>(*surface);
  form.SetBounds(102, 134, 672, 416);
  form.SetCaption("Pelmo v.1.0.0.0");
  std::vector<uint32_t> image(4 * 3, 0xFF102030u);
  form.DrawImage(16, 16, image.data(), 4, 3);
  EXPECT_EQ(form.Caption(), "Pelmo v.1.0.0.0");
  EXPECT_EQ(form.Width(), 672);
  EXPECT_EQ(form.Height(), 416);
  EXPECT_EQ(form.ImageX(), 16);
  EXPECT_EQ(form.ImageWidth(), 4);
  EXPECT_EQ(form.DrawCount(), 1);
  EXPECT_EQ(form.LastImage(), image.data());
}

// ---- dialogs answered by options ----

struct OptionDialogs : ::testing::Test {
  void SetUp() override {
    Dir = std::filesystem::temp_directory_path() / ("pelmo-dialogs-" + std::to_string(::getpid()));
    std::filesystem::create_directories(Dir);
    Options.DefaultExt = ".atr";
    Options.Filter = "Atari image ATR|*.atr";
    Options.InitialDir = Dir.string();
  }
  void TearDown() override { std::filesystem::remove_all(Dir); }
  std::filesystem::path Dir;
  platform::TSaveDialogOptions Options;
  TCapturedStream Out;
};

TEST_F(OptionDialogs, SaveDialogAnswersTheOptionAsAFullPath) {
  const std::string dir = Dir.string();
  const std::string cwd = std::filesystem::current_path().string();
  struct TCase {
    std::string SaveAs;
    std::string Expected;  // empty: cancelled
  };
  const TCase cases[] = {
      {dir + "/disk.atr", dir + "/disk.atr"},
      {dir + "/disk", dir + "/disk.atr"},      // the default extension, as a dialog adds it
      {dir + "/disk.xfd", dir + "/disk.xfd"},  // an extension of its own is kept
      {dir + "/sub/../disk.atr", dir + "/disk.atr"},
      {"rel.atr", cwd + "/rel.atr"},    // relative to the current folder
      {"", ""},                         // no option: cancelled
      {dir + "/missing/disk.atr", ""},  // the folder must exist
  };
  for (const TCase& c : cases) {
    platform::TOptionDialogs dialogs({c.SaveAs, false}, Out.Get());
    std::string fileName = "unchanged";
    const bool chosen = dialogs.ExecuteSave(Options, fileName);
    if (c.Expected.empty()) {
      EXPECT_FALSE(chosen) << c.SaveAs;
      EXPECT_EQ(fileName, "unchanged");
    } else {
      EXPECT_TRUE(chosen) << c.SaveAs;
      EXPECT_EQ(fileName, c.Expected);
    }
  }
  // Only the refused folder printed a line.
  const auto lines = Out.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("missing"), std::string::npos);
}

TEST_F(OptionDialogs, QuestionAndBoxesPrintOneLineEach) {
  platform::TOptionDialogs no({}, Out.Get());
  platform::TOptionDialogs yes({"", true}, Out.Get());
  const std::string message = "File :/tmp/a.atr exists.\n\rOverwrite ?";
  EXPECT_EQ(no.Question("Overwrite ??", message), platform::TModalResult::mrNo);
  EXPECT_EQ(yes.Question("Overwrite ??", message), platform::TModalResult::mrYes);
  no.ShowMessage("Sorry, format not supported yet. Only 40 Tracks.");
  no.ShowError("FT_Open\nfailed");
  const auto lines = Out.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Overwrite ?? File :/tmp/a.atr exists.  Overwrite ? No");
  EXPECT_EQ(lines[1], "Overwrite ?? File :/tmp/a.atr exists.  Overwrite ? Yes");
  EXPECT_EQ(lines[2], "Sorry, format not supported yet. Only 40 Tracks.");
  EXPECT_EQ(lines[3], "FT_Open failed");
}

}  // namespace
