#include "ui/sounds.h"

#include <exception>
#include <thread>
#include <utility>

#include "platform/SoundOutput.h"

namespace ui {

void TPlayer::Start(std::unique_ptr<TPlayer> player) {
  try {
    // The lambda owns the player: it is freed on the thread once Execute has returned.
    std::thread([owned = std::move(player)]() noexcept {
      try {
        owned->Execute();
      } catch (...) {
        // A sound that cannot be played is not worth reporting.
      }
    }).detach();
  } catch (const std::exception&) {
    // No thread to be had (resources exhausted): the request is dropped, and the player with it.
  }
}

void TPlayer::Execute() { platform::Sound().PlayResource(ResName); }

void PlayDriveSound(snd sound) {
  if (static_cast<size_t>(sound) >= SoundNames.size()) return;
  // Without an output (the batch command, the headless program) a player thread would only
  // start and end again: the rescue would pay for one per sector.
  if (platform::SoundIsSilent()) return;
  TPlayer::Start(std::make_unique<TPlayer>(SoundNames[sound]));
}

}  // namespace ui
