#pragma once
// The windowed sound output over Qt Multimedia: each sound plays on a QThread of its own with its
// own event loop, so a busy GUI thread never delays or cuts it. Whether one of ours still plays is
// decided from its length and the moment it was accepted, never from the backend's state.
// Trap: create it after the QApplication and destroy it before; PlayResource may be called from
// any thread, but not while the object is being destroyed (uninstall it first).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "platform/SoundOutput.h"

namespace platform {

// The playable part of a RIFF WAVE file: PCM samples and their format.
struct TWaveSound {
  uint16_t Channels = 0;
  uint32_t SampleRate = 0;
  uint16_t BitsPerSample = 0;
  std::span<const uint8_t> Pcm;  // whole frames only, inside the file handed to ParseWave
  std::chrono::microseconds Length{0};
};

// Nothing for anything but uncompressed PCM of 8 or 16 bits, 1 or 2 channels, or for a file whose
// chunks run past its end.
std::optional<TWaveSound> ParseWave(std::span<const uint8_t> file);

std::unique_ptr<TSoundOutput> CreateQtSoundOutput();

}  // namespace platform
