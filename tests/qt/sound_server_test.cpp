// The drive sounds through a real sound server: a private PulseAudio server with a null sink is
// started for this run, its monitor is recorded while PlayDriveSound plays through the Qt sound
// output, and the recording is cut into the sounds that were heard. The main thread owns the
// QCoreApplication but never runs its event loop, as a GUI thread busy with the drive would not:
// every sound here is played by the output's own thread alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Resources.h"
#include "platform/SoundOutput.h"
#include "platform/qt/QtSoundOutput.h"
#include "ui/Sounds.h"

namespace ui {
// Test names and messages show the sound by name rather than as a raw byte.
void PrintTo(snd sound, std::ostream* out) { *out << SoundNames[sound]; }
}  // namespace ui

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRate = 48000;
constexpr const char* kSinkName = "pelmo_null";

fs::path gDir;

// Starts a program with stdin closed, stdout to outFile and stderr to errFile. The child is
// killed when this process dies, however it dies, so no server outlives a crashed test.
pid_t Spawn(const std::vector<std::string>& args, const fs::path& outFile,
            const fs::path& errFile) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const std::string out = outFile.string();
  const std::string err = errFile.string();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  const int in = ::open("/dev/null", O_RDONLY);
  const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (in < 0 || o < 0 || e < 0) ::_exit(127);
  ::dup2(in, 0);
  ::dup2(o, 1);
  ::dup2(e, 2);
  ::execvp(argv[0], argv.data());
  ::_exit(127);
}

// Waits for a child to end; after the timeout it is killed. Returns its exit code, or -1.
int Reap(pid_t pid, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Our own PulseAudio server: a null sink, a private socket, private runtime and state folders.
class TPulseServer final : public ::testing::Environment {
 public:
  void SetUp() override {
    const fs::path socket = gDir / "native";
    std::vector<std::string> args = {
        "pulseaudio",
        "-n",
        "--daemonize=no",
        "--exit-idle-time=-1",
        "--use-pid-file=no",
        "--disable-shm=yes",
        "--realtime=no",
        "--high-priority=no",
        "--log-target=stderr",
        "--load=module-null-sink sink_name=" + std::string(kSinkName) +
            " rate=48000 channels=1 norewinds=1",
        "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket.string()};
    // As root it must be told that it runs as a per-user server on purpose.
    if (::geteuid() == 0) args.insert(args.begin() + 1, "--system=no");
    Server = Spawn(args, gDir / "pulseaudio.out", gDir / "pulseaudio.log");
    ASSERT_GT(Server, 0);

    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      std::this_thread::sleep_for(50ms);
      if (!fs::exists(socket)) continue;
      up = Reap(Spawn({"pactl", "info"}, gDir / "pactl.out", gDir / "pactl.log"), 5s) == 0;
    }
    ASSERT_TRUE(up) << "pulseaudio did not come up:\n" << ReadText(gDir / "pulseaudio.log");

    Output = platform::CreateQtSoundOutput();
    platform::SetSound(Output.get());
    // Let the output's thread connect to the server before the first sound.
    std::this_thread::sleep_for(500ms);
  }

  void TearDown() override {
    platform::SetSound(nullptr);
    std::this_thread::sleep_for(50ms);  // players still on their way finish with the output
    Output.reset();
    if (Server > 0) {
      ::kill(Server, SIGTERM);
      if (Reap(Server, 5s) < 0) ::kill(Server, SIGKILL);
      Server = -1;
    }
  }

 private:
  pid_t Server = -1;
  std::unique_ptr<platform::TSoundOutput> Output;
};

// One stretch of sound in the recording.
struct TBurst {
  size_t Start = 0;  // samples
  size_t Length = 0;
  double Energy = 0;
  std::chrono::milliseconds Duration() const {
    return std::chrono::milliseconds(Length * 1000 / kRate);
  }
};

// Cuts samples into sounds: loud samples no more than 20 ms apart belong to one sound.
std::vector<TBurst> Bursts(const std::vector<int16_t>& samples) {
  constexpr int kLoud = 300;
  constexpr size_t kGap = kRate / 50;
  std::vector<TBurst> bursts;
  size_t lastLoud = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(samples[i]) <= kLoud) continue;
    if (bursts.empty() || i - lastLoud > kGap) bursts.push_back({i, 0, 0});
    lastLoud = i;
    bursts.back().Length = i - bursts.back().Start + 1;
  }
  for (TBurst& burst : bursts) {
    for (size_t i = burst.Start; i < burst.Start + burst.Length; ++i) {
      burst.Energy += static_cast<double>(samples[i]) * samples[i];
    }
  }
  return bursts;
}

// A sound as the program holds it.
struct TExpected {
  std::chrono::microseconds Length;
  double Energy = 0;
};

TExpected Expected(ui::snd sound) {
  const auto wave = platform::ParseWave(platform::FindResource(ui::SoundNames[sound]));
  EXPECT_TRUE(wave.has_value());
  TExpected expected{wave->Length};
  for (size_t i = 0; i + 1 < wave->Pcm.size(); i += 2) {
    const auto s = static_cast<int16_t>(wave->Pcm[i] | (wave->Pcm[i + 1] << 8));
    expected.Energy += static_cast<double>(s) * s;
  }
  return expected;
}

// About the sound's length, and about the energy of one sound (two that overlap have more).
void ExpectOneSound(const TBurst& burst, ui::snd sound) {
  const TExpected expected = Expected(sound);
  const double length = std::chrono::duration<double>(expected.Length).count();
  const double heard = static_cast<double>(burst.Length) / kRate;
  EXPECT_GT(heard, 0.8 * length) << "cut short";
  EXPECT_LT(heard, 1.25 * length) << "longer than one sound";
  EXPECT_GT(burst.Energy, 0.7 * expected.Energy);
  EXPECT_LT(burst.Energy, 1.4 * expected.Energy) << "louder than one sound";
}

class SoundServer : public ::testing::Test {
 protected:
  void SetUp() override {
    static int count = 0;
    Raw = gDir / ("monitor" + std::to_string(++count) + ".raw");
    Recorder = Spawn({"parec", "-d", std::string(kSinkName) + ".monitor", "--raw", "--format=s16le",
                      "--rate=48000", "--channels=1", "--latency-msec=10"},
                     Raw, gDir / "parec.log");
    ASSERT_GT(Recorder, 0);
    // Recording has begun once the monitor's silence arrives.
    for (int i = 0; i < 1000 && (!fs::exists(Raw) || fs::file_size(Raw) < 9600); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(fs::file_size(Raw), 9600u) << ReadText(gDir / "parec.log");
  }

  void TearDown() override {
    if (Recorder > 0) {
      ::kill(Recorder, SIGKILL);
      Reap(Recorder, 5s);
    }
    std::error_code ignored;
    fs::remove(Raw, ignored);
  }

  // One request, timed from the caller's side.
  void Request(ui::snd sound) {
    const auto start = Clock::now();
    ui::PlayDriveSound(sound);
    EXPECT_LT(Clock::now() - start, 20ms) << "the caller waited";
  }

  // Lets the last sound play out, stops recording and cuts the recording into sounds.
  std::vector<TBurst> Heard() {
    std::this_thread::sleep_for(700ms);
    ::kill(Recorder, SIGINT);
    Reap(Recorder, 5s);
    Recorder = -1;
    std::ifstream in(Raw, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<int16_t> samples(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
      samples[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                        (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
    }
    // The recording must span the whole test, or an empty one would pass for silence.
    if (samples.size() < static_cast<size_t>(kRate) / 2) {
      ADD_FAILURE() << "only " << samples.size() << " samples recorded";
    }
    return Bursts(samples);
  }

  fs::path Raw;
  pid_t Recorder = -1;
};

class OneRequest : public SoundServer, public ::testing::WithParamInterface<ui::snd> {};

TEST_P(OneRequest, IsHeardOnceForItsLength) {
  Request(GetParam());
  const std::vector<TBurst> heard = Heard();
  ASSERT_EQ(heard.size(), 1u);
  ExpectOneSound(heard[0], GetParam());
}

INSTANTIATE_TEST_SUITE_P(Sounds, OneRequest,
                         ::testing::Values(ui::snd_1050_normal, ui::snd_1050_turbo),
                         [](const auto& info) {
                           return std::string(info.param == ui::snd_1050_normal ? "normal"
                                                                                : "turbo");
                         });

TEST_F(SoundServer, TwoRequestsInImmediateSuccessionGiveOneSound) {
  Request(ui::snd_1050_normal);
  Request(ui::snd_1050_normal);
  const std::vector<TBurst> heard = Heard();
  ASSERT_EQ(heard.size(), 1u);
  ExpectOneSound(heard[0], ui::snd_1050_normal);
}

TEST_F(SoundServer, RequestInTheLastMillisecondsOfASoundIsDropped) {
  const auto length = Expected(ui::snd_1050_normal).Length;
  const auto start = Clock::now();
  Request(ui::snd_1050_normal);
  std::this_thread::sleep_until(start + length - 15ms);
  Request(ui::snd_1050_normal);
  // A sleep that overshot the sound's end would make this a request after it.
  ASSERT_LT(Clock::now() - start, length) << "the machine is too slow to place the request";
  const std::vector<TBurst> heard = Heard();
  ASSERT_EQ(heard.size(), 1u);
  ExpectOneSound(heard[0], ui::snd_1050_normal);
}

TEST_F(SoundServer, RequestAfterTheFirstEndedPlaysAgain) {
  Request(ui::snd_1050_turbo);
  std::this_thread::sleep_for(300ms);
  Request(ui::snd_1050_normal);
  const std::vector<TBurst> heard = Heard();
  ASSERT_EQ(heard.size(), 2u);
  ExpectOneSound(heard[0], ui::snd_1050_turbo);
  ExpectOneSound(heard[1], ui::snd_1050_normal);
  EXPECT_GT(heard[1].Start - heard[0].Start, static_cast<size_t>(kRate / 5));
}

TEST_F(SoundServer, AbsentResourceIsNotHeardAndNoOtherSoundInstead) {
  platform::HideResource("S_19200BPS", true);
  Request(ui::snd_1050_normal);
  std::this_thread::sleep_for(200ms);
  platform::HideResource("S_19200BPS", false);
  EXPECT_TRUE(Heard().empty());
}

}  // namespace

int main(int argc, char** argv) {
  std::string pattern = (fs::temp_directory_path() / "pelmo-sound-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  gDir = pattern;
  fs::create_directories(gDir / "runtime");
  ::chmod((gDir / "runtime").c_str(), 0700);
  {
    std::ofstream conf(gDir / "client.conf");
    conf << "autospawn = no\n";
  }
  // Server and clients (this process, pactl, parec) meet on the private socket only; nothing
  // touches the user's own sound setup.
  ::setenv("HOME", gDir.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (gDir / "runtime").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (gDir / "config").c_str(), 1);
  ::setenv("PULSE_RUNTIME_PATH", (gDir / "runtime").c_str(), 1);
  ::setenv("PULSE_STATE_PATH", (gDir / "state").c_str(), 1);
  ::setenv("PULSE_CLIENTCONFIG", (gDir / "client.conf").c_str(), 1);
  ::setenv("PULSE_SERVER", ("unix:" + (gDir / "native").string()).c_str(), 1);
  ::unsetenv("PULSE_SINK");
  ::unsetenv("PULSE_SOURCE");

  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new TPulseServer);
  const int result = RUN_ALL_TESTS();
  std::error_code ignored;
  fs::remove_all(gDir, ignored);
  return result;
}
