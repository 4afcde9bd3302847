// The Qt sound output where no sound can be heard: with no sound server to talk to, requests
// return at once, nothing blocks and the program carries on. Also the reading of WAVE files,
// over good files and files broken one field at a time.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Resources.h"
#include "platform/SoundOutput.h"
#include "platform/qt/QtSoundOutput.h"
#include "ui/Sounds.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

TEST(SoundWithoutServer, RequestsReturnAtOnceAndTheProgramCarriesOn) {
  for (int round = 0; round < 2; ++round) {  // a second output works as well as the first
    auto start = Clock::now();
    std::unique_ptr<platform::TSoundOutput> output = platform::CreateQtSoundOutput();
    EXPECT_LT(Clock::now() - start, 2s);
    platform::SetSound(output.get());

    for (int i = 0; i < 40; ++i) {
      start = Clock::now();
      ui::PlayDriveSound(i % 2 == 0 ? ui::snd_1050_normal : ui::snd_1050_turbo);
      EXPECT_LT(Clock::now() - start, 20ms) << "request " << i;
      std::this_thread::sleep_for(i % 4 == 0 ? 100ms : 5ms);  // some accepted, some dropped
    }
    // What a player thread does, done here: the output itself never holds its caller up either,
    // for a sound it has, one it does not know, or one that has gone.
    platform::HideResource("S_TURBO", true);
    for (const char* name : {"S_19200BPS", "no_such_sound", "S_TURBO", "s_turbo"}) {
      std::this_thread::sleep_for(150ms);
      start = Clock::now();
      output->PlayResource(name);
      EXPECT_LT(Clock::now() - start, 20ms) << name;
    }
    platform::HideResource("S_TURBO", false);

    std::this_thread::sleep_for(300ms);
    platform::SetSound(nullptr);
    std::this_thread::sleep_for(50ms);
    start = Clock::now();
    output.reset();
    EXPECT_LT(Clock::now() - start, 2s) << "the sound thread did not end";
  }
}

void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

void Put32(Bytes& b, size_t at, uint32_t v) {
  Put16(b, at, static_cast<uint16_t>(v));
  Put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}

// A mono 16-bit 48000 Hz file of `frames` frames, in the layout the program's sounds have.
Bytes Wave(uint32_t frames) {
  Bytes b(44 + 2 * frames, 0x11);
  const char* head = "RIFF....WAVEfmt ....................data....";
  std::copy(head, head + 44, b.begin());
  Put32(b, 4, 36 + 2 * frames);
  Put32(b, 16, 16);
  Put16(b, 20, 1);
  Put16(b, 22, 1);
  Put32(b, 24, 48000);
  Put32(b, 28, 96000);
  Put16(b, 32, 2);
  Put16(b, 34, 16);
  Put32(b, 40, 2 * frames);
  return b;
}

TEST(ParseWave, ReadsTheProgramsSounds) {
  struct {
    const char* Name;
    size_t PcmBytes;
    long long Microseconds;
  } const cases[] = {{"S_19200BPS", 8540, 88958}, {"S_TURBO", 5086, 52979}};
  for (const auto& c : cases) {
    const std::span<const uint8_t> file = platform::FindResource(c.Name);
    const auto wave = platform::ParseWave(file);
    ASSERT_TRUE(wave.has_value()) << c.Name;
    EXPECT_EQ(wave->Channels, 1);
    EXPECT_EQ(wave->SampleRate, 48000u);
    EXPECT_EQ(wave->BitsPerSample, 16);
    EXPECT_EQ(wave->Pcm.data(), file.data() + 44) << c.Name;
    EXPECT_EQ(wave->Pcm.size(), c.PcmBytes) << c.Name;
    EXPECT_EQ(wave->Length.count(), c.Microseconds) << c.Name;
  }
}

TEST(ParseWave, SkipsOtherChunksAndTrimsToWholeFrames) {
  // A "LIST" chunk of odd size (with its pad byte) before the data, and a data chunk of 7 bytes.
  Bytes b = Wave(0);
  b.resize(36);
  const Bytes list = {'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0};
  b.insert(b.end(), list.begin(), list.end());
  const Bytes data = {'d', 'a', 't', 'a', 7, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7};
  b.insert(b.end(), data.begin(), data.end());
  const auto wave = platform::ParseWave(b);
  ASSERT_TRUE(wave.has_value());
  EXPECT_EQ(wave->Pcm.data(), b.data() + 56);
  EXPECT_EQ(wave->Pcm.size(), 6u);
  EXPECT_EQ(wave->Length.count(), 3 * 1000000 / 48000);
}

TEST(ParseWave, RefusesWhatItCannotPlaySafely) {
  struct {
    const char* What;
    std::function<void(Bytes&)> Break;
  } const cases[] = {
      {"not RIFF", [](Bytes& b) { b[0] = 'X'; }},
      {"not WAVE", [](Bytes& b) { b[11] = 'X'; }},
      {"header only half there", [](Bytes& b) { b.resize(30); }},
      {"fmt chunk too short", [](Bytes& b) { Put32(b, 16, 12); }},
      {"not PCM", [](Bytes& b) { Put16(b, 20, 3); }},
      {"no channels", [](Bytes& b) { Put16(b, 22, 0); }},
      {"no sample rate", [](Bytes& b) { Put32(b, 24, 0); }},
      {"24 bits", [](Bytes& b) { Put16(b, 34, 24); }},
      {"block align wrong", [](Bytes& b) { Put16(b, 32, 4); }},
      {"data runs past the end", [](Bytes& b) { Put32(b, 40, 2 * 100 + 2); }},
      {"data one byte short", [](Bytes& b) { b.pop_back(); }},
      {"data chunk missing", [](Bytes& b) { b[36] = 'x'; }},
      {"fmt chunk missing", [](Bytes& b) { b[12] = 'x'; }},
      {"chunk size near 4 GiB", [](Bytes& b) { Put32(b, 16, 0xFFFFFFF0u); }},
  };
  ASSERT_TRUE(platform::ParseWave(Wave(100)).has_value());
  ASSERT_FALSE(platform::ParseWave(Wave(0)).has_value()) << "no samples at all";
  for (const auto& c : cases) {
    Bytes b = Wave(100);
    c.Break(b);
    EXPECT_FALSE(platform::ParseWave(b).has_value()) << c.What;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string pattern = (fs::temp_directory_path() / "pelmo-nosound-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path dir = pattern;
  fs::create_directories(dir / "runtime");
  ::chmod((dir / "runtime").c_str(), 0700);
  {
    std::ofstream conf(dir / "client.conf");
    conf << "autospawn = no\n";
  }
  // A server address where nothing listens, and no server may be started on our behalf.
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("PULSE_RUNTIME_PATH", (dir / "runtime").c_str(), 1);
  ::setenv("PULSE_CLIENTCONFIG", (dir / "client.conf").c_str(), 1);
  ::setenv("PULSE_SERVER", ("unix:" + (dir / "nobody-listens").string()).c_str(), 1);

  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return result;
}
