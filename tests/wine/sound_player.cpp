// sound_player: the drive sounds through the Windows program's own sound output, on a timeline
// that tests/wine/sound.sh hears on a sound server and checks. Each case is half a second of
// silence apart from the next:
//   the normal sound; the turbo sound; two normal requests at once (one is heard); a normal
//   request and another 15 ms before its end (one is heard); the turbo sound and the normal one
//   300 ms later (both are heard); a request for a sound that is not there (nothing is heard);
//   the normal sound with the output destroyed 20 ms into it (cut short, or not heard at all).
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "platform/Resources.h"
#include "platform/SoundOutput.h"
#include "platform/Wave.h"
#include "platform/win32/Win32SoundOutput.h"
#include "ui/Sounds.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::chrono::microseconds Length(ui::snd sound) {
  const auto wave = platform::ParseWave(platform::FindResource(ui::SoundNames[sound]));
  return wave ? wave->Length : std::chrono::microseconds(0);
}

void Pause() { std::this_thread::sleep_for(500ms); }

}  // namespace

int main() {
  std::unique_ptr<platform::TSoundOutput> output = platform::CreateWin32SoundOutput();
  platform::SetSound(output.get());
  ui::ResumeDriveSounds();
  // Let the system's audio come up before the first sound.
  std::this_thread::sleep_for(1s);

  ui::PlayDriveSound(ui::snd_1050_normal);
  Pause();
  ui::PlayDriveSound(ui::snd_1050_turbo);
  Pause();
  ui::PlayDriveSound(ui::snd_1050_normal);
  ui::PlayDriveSound(ui::snd_1050_normal);
  Pause();
  const auto start = Clock::now();
  ui::PlayDriveSound(ui::snd_1050_normal);
  std::this_thread::sleep_until(start + Length(ui::snd_1050_normal) - 15ms);
  ui::PlayDriveSound(ui::snd_1050_normal);
  const bool placed = Clock::now() - start < Length(ui::snd_1050_normal);
  Pause();
  ui::PlayDriveSound(ui::snd_1050_turbo);
  std::this_thread::sleep_for(300ms);
  ui::PlayDriveSound(ui::snd_1050_normal);
  Pause();
  platform::HideResource("S_19200BPS", true);
  ui::PlayDriveSound(ui::snd_1050_normal);
  std::this_thread::sleep_for(200ms);
  platform::HideResource("S_19200BPS", false);
  Pause();
  output->PlayResource(ui::SoundNames[ui::snd_1050_normal]);
  std::this_thread::sleep_for(20ms);
  ui::StopDriveSounds();
  platform::SetSound(nullptr);
  output.reset();
  if (!placed) {
    std::fprintf(stderr, "sound_player: the machine is too slow to place a request in time\n");
    return 1;
  }
  return 0;
}
