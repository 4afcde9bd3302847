// The run loop end to end: the real program, headless, on the virtual interface, with its keys
// from a stdin script; the screen's lines (stderr), the diagnostic lines (stdout) and the bus
// trace are compared with what the user and the drive should see. Plus the form in this process
// on the headless platform, where the drive objects can be looked at between passes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/Pelmo.h"
#include "app/PlatformScope.h"
#include "platform/Application.h"
#include "platform/Dialogs.h"
#include "platform/FtdiLibrary.h"
#include "platform/headless/HeadlessApplication.h"
#include "sim/VirtualInterface.h"
#include "sio/Tenfifty.h"
#include "ui/AtariScreen.h"
#include "ui/Config.h"

namespace {

namespace fs = std::filesystem;
using TLines = std::vector<std::string>;

TLines SplitLines(const std::string& text) {
  TLines lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

struct TRun {
  int Status = -1;
  TLines Out;  // stdout
  TLines Err;  // stderr: the screen's lines and the boxes
};

// A folder of its own with a copy of the program, since the INI file lives beside it.
class TProgram {
 public:
  TProgram() {
    static int counter = 0;
    Dir = fs::temp_directory_path() /
          ("pelmo-runloop-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    fs::remove_all(Dir);
    fs::create_directories(Dir);
    fs::copy_file(PELMO_BINARY, Dir / "pelmo");
  }
  ~TProgram() {
    std::error_code ignored;
    fs::remove_all(Dir, ignored);
  }
  TProgram(const TProgram&) = delete;
  TProgram& operator=(const TProgram&) = delete;

  // Runs `pelmo --headless --interface virtual:pace=fast,OPTIONS` with input on stdin. Unless
  // keepInputOpen, stdin ends after the input (which closes the program at its next key wait).
  TRun Run(const std::string& options, const std::string& input, bool keepInputOpen = false) {
    TRun run;
    int in[2], out[2], err[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) {
      ADD_FAILURE() << "pipe: " << errno;
      return run;
    }
    const std::string binary = (Dir / "pelmo").string();
    const std::string interface = "virtual:pace=fast" + (options.empty() ? "" : "," + options);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
      if (::chdir(Dir.c_str()) != 0) ::_exit(126);
      ::execl(binary.c_str(), binary.c_str(), "--headless", "--interface", interface.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    ::signal(SIGPIPE, SIG_IGN);
    if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0) {
      ADD_FAILURE() << "writing the input: " << errno;
    }
    if (!keepInputOpen) ::close(in[1]);

    std::string outText, errText;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::array<pollfd, 2> fds{{{out[0], POLLIN, 0}, {err[0], POLLIN, 0}}};
    int open = 2;
    while (open > 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the program did not end: " << options;
        ::kill(pid, SIGKILL);
        break;
      }
      if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) break;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          (i == 0 ? outText : errText).append(buffer, static_cast<size_t>(n));
        } else {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        }
      }
    }
    for (const auto& fd : fds) {
      if (fd.fd >= 0) ::close(fd.fd);
    }
    if (keepInputOpen) ::close(in[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.Out = SplitLines(outText);
    run.Err = SplitLines(errText);
    return run;
  }

  fs::path Dir;
};

TLines Concat(std::initializer_list<TLines> parts) {
  TLines all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

const TLines kOneDevice = {"1 FTDI device(s) found:", "VIRT0001|Virtual SIO interface|67330049",
                           ""};
const TLines kFound = {"Device opened succesfully", "Checking for D1: found."};
const TLines kNoDrive = {
    "Device opened succesfully", "Checking for D1: not found.",
    "No drives found. Check connection and/or drives and press any key to search again."};
const TLines kMenu = {"Press drive number to read data", "or press ENTER to rescan",
                      "1-4 read, W write, F1 help, ESC ESC end"};
const TLines kTryAgain = {"Press any key to try again."};
// A 1050 answers the status command and refuses PERCOM.
const TLines kDiscoveredOut = {"get PERCOM -- ack <> ACK_ACK", "disks checked"};

TEST(RunLoopProgram, NoInterfaceTriesAgainAfterEachKey) {
  TProgram program;
  const TRun run = program.Run("devices=0", "x");
  EXPECT_EQ(run.Status, 0);
  const TLines pass = {"No FTDI devices found ...", "Press any key to try again."};
  EXPECT_EQ(run.Err, Concat({pass, pass}));
  EXPECT_EQ(run.Out, (TLines{"disks checked", "disks checked"}));
}

TEST(RunLoopProgram, AnInterfaceThatWillNotOpenOrTakeTheDivisorIsAProblemWithoutTrace) {
  TProgram program;
  {
    const TRun run = program.Run("fail=FT_Open:2", "");
    EXPECT_EQ(run.Status, 0);
    ASSERT_GE(run.Err.size(), 6u);
    EXPECT_EQ(TLines(run.Err.begin(), run.Err.begin() + 4),
              Concat({kOneDevice, {"FT_Open - Device not found..."}}));
    EXPECT_EQ(TLines(run.Err.end() - 2, run.Err.end()),
              (TLines{"Error opening port ...", "Press any key to try again."}));
    EXPECT_EQ(std::count(run.Err.begin(), run.Err.end(), "Device opened succesfully"), 0);
    EXPECT_EQ(run.Out, TLines{});
  }
  {
    // The second pass closes the interface the first one left open, then opens it again.
    const fs::path trace = program.Dir / "divisor.trace";
    const TRun run = program.Run("fail=FT_SetDivisor:4,trace=" + trace.string(), "x");
    EXPECT_EQ(run.Status, 0);
    const TLines pass = Concat({kOneDevice,
                                {"Device opened succesfully", "FT_SetDivisor - General IO error...",
                                 "Error seting pokey Divisor."},
                                kTryAgain});
    EXPECT_EQ(run.Err, Concat({pass, pass}));
    EXPECT_EQ(run.Out, TLines{});
    TLines opens;
    for (const auto& line : SplitLines(ReadFile(trace))) {
      if (line.find(" open device") != std::string::npos) opens.emplace_back("open");
      if (line.size() > 6 && line.compare(line.size() - 6, 6, " close") == 0) {
        opens.emplace_back("close");
      }
    }
    EXPECT_EQ(opens, (TLines{"open", "close", "open"}));
  }
}

TEST(RunLoopProgram, NoDriveSearchesAgainAfterEachKeyInTheSamePass) {
  TProgram program;
  const TRun run = program.Run("drive=none", "x");
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(run.Err, Concat({kOneDevice, kNoDrive, kOneDevice, kNoDrive}));
  const TLines pass = {"get status send failed", "disks checked"};
  EXPECT_EQ(run.Out, Concat({pass, pass}));
}

TEST(RunLoopProgram, TheVendrixPrefixIsTheLastSerialNumbersFirstThreeLetters) {
  struct TCase {
    std::string Options;
    TLines Devices;
    bool Vendrix;
  };
  const std::vector<TCase> cases = {
      {"serial=VDX", {"VDX"}, true},
      {"serial=VDX0815", {"VDX0815"}, true},
      {"serial=vdx0815", {"vdx0815"}, false},
      {"serial=VD", {"VD"}, false},
      {"serial=XVDX", {"XVDX"}, false},
      {"serial=VDX7,devices=3", {"VDX7", "VDX8", "VDX9"}, true},
      {"serial=VDXA,devices=2", {"VDXA", "VDXA-2"}, true},
      {"devices=3", {"VIRT0001", "VIRT0002", "VIRT0003"}, false},
  };
  for (const auto& test : cases) {
    TProgram program;
    const fs::path trace = program.Dir / "trace.txt";
    const TRun run = program.Run(test.Options + ",trace=" + trace.string(), "");
    TLines expected = {std::to_string(test.Devices.size()) + " FTDI device(s) found:"};
    for (const auto& serial : test.Devices) {
      expected.push_back(serial + "|Virtual SIO interface|67330049");
    }
    if (test.Vendrix) expected.emplace_back("Vendrix's device detected.");
    expected.emplace_back("");
    EXPECT_EQ(run.Err, Concat({expected, kFound, {""}, kMenu})) << test.Options;
    EXPECT_EQ(run.Out, kDiscoveredOut) << test.Options;
    // Whatever the list, the interface opened is the first one.
    const std::string traceText = ReadFile(trace);
    EXPECT_NE(traceText.find(" open device 0\n"), std::string::npos) << test.Options;
    EXPECT_EQ(traceText.find(" open device 1"), std::string::npos) << test.Options;
  }
}

// The bus events that tell what the program did: opening and closing, the divisor set, and the
// command frames the drive answered; with their times.
struct TBusEvent {
  double Time;
  std::string What;
};

std::vector<TBusEvent> BusEvents(const fs::path& trace) {
  std::vector<TBusEvent> events;
  for (const auto& line : SplitLines(ReadFile(trace))) {
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string rest = line.substr(space + 1);
    std::string what;
    if (rest.rfind("open device", 0) == 0) {
      what = "open";
    } else if (rest == "close") {
      what = "close";
    } else if (rest.find("(divisor code 0x9F)") != std::string::npos) {
      what = "divisor 40";
    } else if (rest.rfind("frame-taken", 0) == 0) {
      what = rest.substr(rest.find(": ") + 2);
    } else {
      continue;
    }
    events.push_back({std::stod(line.substr(0, space)), what});
  }
  return events;
}

TEST(RunLoopProgram, TheMenuEchoesEveryKeyResetsTheBusOnSpaceAndRescansOnEnter) {
  TProgram program;
  const fs::path trace = program.Dir / "trace.txt";
  const TRun run = program.Run("trace=" + trace.string(), "234 \n");
  EXPECT_EQ(run.Status, 0);
  // The echo of ENTER is a control character, which the transcript leaves out; the next
  // pass goes on on the same line.
  const TLines discovery = Concat({kOneDevice, kFound, {""}, kMenu});
  EXPECT_EQ(run.Err,
            Concat({discovery, {"2"}, kMenu, {"3"}, kMenu, {"4"}, kMenu, {" "}, kMenu, discovery}));
  EXPECT_EQ(run.Out, Concat({kDiscoveredOut, kDiscoveredOut}));

  const std::vector<TBusEvent> events = BusEvents(trace);
  TLines what;
  for (const auto& event : events) what.push_back(event.What);
  const TLines discover = {"open", "divisor 40", "status", "PERCOM not supported", "status"};
  // The digits did nothing on the bus; space set the divisor again and asked for the status.
  EXPECT_EQ(what, Concat({discover, {"divisor 40", "status"}, {"close"}, discover}));

  // Each pass begins with its pause: the first open comes 200 ms after the start, and the
  // rescan's close 200 ms after the last exchange before ENTER.
  ASSERT_EQ(events.size(), 13u);
  EXPECT_GE(events[0].Time, 0.2);
  EXPECT_GE(events[7].Time - events[6].Time, 0.2);
}

TEST(RunLoopProgram, TwoEscapesInTheMenuEndThePassWithoutEchoAndWithoutSaving) {
  TProgram program;
  const fs::path ini = program.Dir / "pelmo.ini";
  {
    std::ofstream file(ini, std::ios::binary);
    file << "[Screen]\nFontColor = 42\n";
  }
  const TRun run = program.Run("", "\x1b\x1b", true);
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(run.Err, Concat({kOneDevice, kFound, {""}, kMenu}));
  EXPECT_EQ(run.Out, kDiscoveredOut);
  EXPECT_EQ(ReadFile(ini), "[Screen]\nFontColor = 42\n");

  // The end of the input closes the program as the window's close button does: it saves.
  const TRun closed = program.Run("", "");
  EXPECT_EQ(closed.Status, 0);
  EXPECT_NE(ReadFile(ini), "[Screen]\nFontColor = 42\n");
  EXPECT_NE(ReadFile(ini).find("FontColor=42"), std::string::npos);
}

// The form in this process on the headless platform: the drive objects of a pass are released
// before the next pass discovers again, and the status line is written only with a drive.
TEST(RunLoopInProcess, EnterReleasesTheDriveObjectsBeforeTheRescan) {
  std::string error;
  auto library = sim::CreateVirtualInterface("pace=fast", error);
  ASSERT_NE(library, nullptr) << error;
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::write(input[1], "\n", 1), 1);
  ::close(input[1]);

  // The configuration is found beside the executable: this test's own.
  fs::remove(ui::TConfig::DefaultPath());
  std::FILE* errors = std::tmpfile();
  ASSERT_NE(errors, nullptr);
  {
    platform::THeadlessApplication app(input[0], errors);
    const app::TPlatformScope scope(&app, nullptr, nullptr, library.get());
    app::TPelmo pelmo(app, false);
    struct TSeen {
      bool DriveHeld;
      bool ShowStatus;
    };
    std::vector<TSeen> atListing;
    std::vector<sio::TTenfifty*> inMenu;
    pelmo.Screen->SetLogSink([&](const std::string& line) {
      if (line == "1 FTDI device(s) found:") {
        atListing.push_back({pelmo.Session().Drive(1) != nullptr, pelmo.ShowingStatus()});
      }
      if (line == "or press ENTER to rescan") {
        inMenu.push_back(pelmo.Session().Drive(1).get());
        EXPECT_TRUE(pelmo.ShowingStatus());
        for (size_t i = 2; i <= app::TSession::kDrives; ++i) EXPECT_FALSE(pelmo.Session().Drive(i));
      }
    });
    EXPECT_EQ(app.Run(), 0);
    ASSERT_EQ(atListing.size(), 2u);
    for (const auto& seen : atListing) {
      EXPECT_FALSE(seen.DriveHeld);
      EXPECT_FALSE(seen.ShowStatus);
    }
    ASSERT_EQ(inMenu.size(), 2u);
    EXPECT_NE(inMenu[0], nullptr);
    EXPECT_NE(inMenu[1], nullptr);
    EXPECT_EQ(app.IdleLockCount(), 0);

    // A tick with a drive writes its status line on the bottom row from column 2; the cells
    // after it keep what they held.
    ASSERT_TRUE(pelmo.ShowingStatus());
    pelmo.Screen->PrintAt("0123456789ABCDEF", 1, 23, true);
    const auto cursor = std::make_pair(pelmo.Screen->CursorX, pelmo.Screen->CursorY);
    pelmo.Timer1Timer();
    const std::string status = pelmo.Session().Drive(1)->StatusLine();
    EXPECT_EQ(status, "D1:SD u");
    const std::string row = " 0" + status + "89ABCDEF";
    for (size_t i = 0; i < row.size(); ++i) {
      EXPECT_EQ(pelmo.Screen->ScreenBuffer[23 * 40 + i],
                ui::AtasciiToScreenCode[static_cast<uint8_t>(row[i])])
          << i;
    }
    EXPECT_EQ(std::make_pair(pelmo.Screen->CursorX, pelmo.Screen->CursorY), cursor);
  }
  std::fclose(errors);
  ::close(input[0]);
  fs::remove(ui::TConfig::DefaultPath());
}

}  // namespace
