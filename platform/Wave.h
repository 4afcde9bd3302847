#pragma once
// The playable part of a RIFF WAVE file, for the sound outputs that hand PCM samples to the
// system. Trap: Pcm points into the file handed to ParseWave; keep the file as long as the
// sound is in use (the program's resources live as long as the program).
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

namespace platform {

// PCM samples and their format.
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

}  // namespace platform
