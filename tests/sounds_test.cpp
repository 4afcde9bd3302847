// The drive sounds: the two WAVE resources checked field by field, and PlayDriveSound handing the
// right name to the sound output from a thread of its own without ever making the caller wait.
#include "ui/Sounds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/PlatformScope.h"
#include "platform/Resources.h"
#include "platform/SoundOutput.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

uint32_t Le(std::span<const uint8_t> bytes, size_t at, size_t width) {
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= static_cast<uint32_t>(bytes[at + i]) << (8 * i);
  return value;
}

std::string Tag(std::span<const uint8_t> bytes, size_t at) {
  return {reinterpret_cast<const char*>(bytes.data() + at), 4};
}

std::vector<int16_t> Samples(std::span<const uint8_t> wave) {
  std::vector<int16_t> samples((wave.size() - 44) / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<int16_t>(Le(wave, 44 + 2 * i, 2));
  }
  return samples;
}

struct TWaveCase {
  ui::snd Sound;
  const char* StoredName;
  uint32_t TotalBytes;
  uint32_t Samples;
};

void PrintTo(const TWaveCase& c, std::ostream* out) { *out << c.StoredName; }

class DriveSoundResource : public ::testing::TestWithParam<TWaveCase> {};

TEST_P(DriveSoundResource, HeaderFieldsAndSizes) {
  const TWaveCase& c = GetParam();
  // Found under the table's lower-case name and under the stored one alike.
  const std::span<const uint8_t> wave = platform::FindResource(ui::SoundNames[c.Sound]);
  const std::span<const uint8_t> stored = platform::FindResource(c.StoredName);
  ASSERT_EQ(wave.data(), stored.data());
  ASSERT_EQ(wave.size(), c.TotalBytes);

  EXPECT_EQ(Tag(wave, 0), "RIFF");
  EXPECT_EQ(Le(wave, 4, 4), c.TotalBytes - 8);
  EXPECT_EQ(Tag(wave, 8), "WAVE");
  EXPECT_EQ(Tag(wave, 12), "fmt ");
  EXPECT_EQ(Le(wave, 16, 4), 16u);
  EXPECT_EQ(Le(wave, 20, 2), 1u);  // PCM
  EXPECT_EQ(Le(wave, 22, 2), 1u);  // mono
  EXPECT_EQ(Le(wave, 24, 4), 48000u);
  EXPECT_EQ(Le(wave, 28, 4), 96000u);
  EXPECT_EQ(Le(wave, 32, 2), 2u);
  EXPECT_EQ(Le(wave, 34, 2), 16u);
  EXPECT_EQ(Tag(wave, 36), "data");
  EXPECT_EQ(Le(wave, 40, 4), c.Samples * 2);
  EXPECT_EQ(44 + c.Samples * 2, c.TotalBytes);  // nothing after the data chunk
}

TEST_P(DriveSoundResource, IsHeardOverItsWholeLength) {
  const std::vector<int16_t> samples = Samples(platform::FindResource(GetParam().StoredName));
  ASSERT_EQ(samples.size(), GetParam().Samples);
  // Every 5 ms up to the last few is clearly audible: the sound is neither silence nor a blip.
  constexpr size_t kWindow = 240;
  for (size_t start = 0; start + 2 * kWindow <= samples.size(); start += kWindow) {
    int peak = 0;
    for (size_t i = start; i < start + kWindow; ++i) peak = std::max(peak, std::abs(samples[i]));
    EXPECT_GT(peak, 1500) << "quiet 5 ms window at sample " << start;
  }
  // It fades out rather than ending on a click.
  EXPECT_LT(std::abs(samples.back()), 200);
}

INSTANTIATE_TEST_SUITE_P(Sounds, DriveSoundResource,
                         ::testing::Values(TWaveCase{ui::snd_1050_normal, "S_19200BPS", 8584, 4270},
                                           TWaveCase{ui::snd_1050_turbo, "S_TURBO", 5130, 2543}),
                         [](const auto& info) { return std::string(info.param.StoredName); });

TEST(DriveSoundResources, TurboIsBrighterThanNormal) {
  const auto crossingsPerSample = [](const char* name) {
    const std::vector<int16_t> s = Samples(platform::FindResource(name));
    size_t crossings = 0;
    for (size_t i = 1; i < s.size(); ++i) crossings += (s[i - 1] < 0) != (s[i] < 0);
    return static_cast<double>(crossings) / static_cast<double>(s.size());
  };
  EXPECT_GT(crossingsPerSample("S_TURBO"), 1.2 * crossingsPerSample("S_19200BPS"));
}

// A sound output that records who asked for what, and can be told to hold every caller.
class TRecordingSound final : public platform::TSoundOutput {
 public:
  struct TCall {
    std::string Name;
    std::thread::id Thread;
  };

  void PlayResource(const std::string& name) override {
    std::unique_lock lock(Mutex);
    Calls.push_back({name, std::this_thread::get_id()});
    Changed.notify_all();
    Changed.wait(lock, [this] { return !Holding; });
  }

  void Hold(bool hold) {
    std::lock_guard lock(Mutex);
    Holding = hold;
    Changed.notify_all();
  }

  void Clear() {
    std::lock_guard lock(Mutex);
    Calls.clear();
  }

  // The calls once there are at least n of them (or whatever came within the wait).
  std::vector<TCall> WaitFor(size_t n) {
    std::unique_lock lock(Mutex);
    Changed.wait_for(lock, 5s, [&] { return Calls.size() >= n; });
    return Calls;
  }

 private:
  std::mutex Mutex;
  std::condition_variable Changed;
  std::vector<TCall> Calls;
  bool Holding = false;
};

// Never destroyed: a player thread may still be on its way out of it when a test ends.
TRecordingSound& TheRecorder() {
  static auto* recorder = new TRecordingSound;
  return *recorder;
}

class PlayDriveSoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Recorder.Clear();
    platform::SetSound(&Recorder);
  }
  void TearDown() override {
    Recorder.Hold(false);
    Recorder.WaitFor(Expected);
    platform::SetSound(nullptr);
  }

  TRecordingSound& Recorder = TheRecorder();
  size_t Expected = 0;
};

TEST_F(PlayDriveSoundTest, HandsTheResourceNameOverOnAThreadOfItsOwn) {
  Expected = 2;
  // Both players stay inside the output until the test ends, so that their threads are alive
  // at once (the id of an ended thread may be given to the next one).
  Recorder.Hold(true);
  ui::PlayDriveSound(ui::snd_1050_normal);
  ui::PlayDriveSound(ui::snd_1050_turbo);
  std::vector<TRecordingSound::TCall> calls = Recorder.WaitFor(2);
  ASSERT_EQ(calls.size(), 2u);
  // Requests are not ordered, so compare as a set.
  std::vector<std::string> names = {calls[0].Name, calls[1].Name};
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"s_19200bps", "s_turbo"}));
  for (const auto& call : calls) EXPECT_NE(call.Thread, std::this_thread::get_id());
  EXPECT_NE(calls[0].Thread, calls[1].Thread);
}

TEST_F(PlayDriveSoundTest, CallerNeverWaitsForTheSoundOutput) {
  // The output holds every request; the caller must not notice.
  constexpr size_t kRequests = 40;
  Expected = kRequests;
  Recorder.Hold(true);
  for (size_t i = 0; i < kRequests; ++i) {
    const auto start = Clock::now();
    ui::PlayDriveSound(i % 2 == 0 ? ui::snd_1050_normal : ui::snd_1050_turbo);
    EXPECT_LT(Clock::now() - start, 50ms) << "request " << i;
  }
  // Every one of them is still on its way to the output, none lost.
  EXPECT_EQ(Recorder.WaitFor(kRequests).size(), kRequests);
  Recorder.Hold(false);
}

// A sound output that knows when it has been uninstalled: a player that reaches it after that
// would be using an output its owner is about to destroy.
class TClosingSound final : public platform::TSoundOutput {
 public:
  void PlayResource(const std::string& /*name*/) override {
    Calls.fetch_add(1);
    if (Uninstalled.load()) Late.fetch_add(1);
    std::this_thread::sleep_for(1ms);  // a player is inside the output while the program ends
    if (Uninstalled.load()) Late.fetch_add(1);
  }
  std::atomic<bool> Uninstalled{false};
  std::atomic<int> Calls{0};
  std::atomic<int> Late{0};
};

// The program ends (its platform scope goes, then the sound output) while a rescue keeps asking
// for sounds: every player is joined before the output goes, and none starts after.
TEST(DriveSoundShutdown, NoPlayerOutlivesTheSoundOutput) {
  int calls = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto output = std::make_unique<TClosingSound>();
    std::atomic<bool> stop{false};
    std::thread requester;
    {
      const app::TPlatformScope scope(nullptr, nullptr, output.get(), nullptr);
      requester = std::thread([&stop] {
        while (!stop.load()) {
          ui::PlayDriveSound(ui::snd_1050_normal);
          std::this_thread::sleep_for(200us);
        }
      });
      std::this_thread::sleep_for(10ms);
    }
    output->Uninstalled = true;
    std::this_thread::sleep_for(5ms);  // time for a player that was left behind to arrive
    EXPECT_EQ(output->Late.load(), 0);
    calls += output->Calls.load();
    output.reset();
    stop = true;
    requester.join();
  }
  EXPECT_GT(calls, 0);  // the players did reach the output while it was installed
}

}  // namespace
