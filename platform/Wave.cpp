#include "platform/Wave.h"

#include <cstddef>
#include <cstring>

namespace platform {
namespace {

uint16_t Get16(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

uint32_t Get32(std::span<const uint8_t> bytes, size_t at) {
  return Get16(bytes, at) | (static_cast<uint32_t>(Get16(bytes, at + 2)) << 16);
}

bool IsTag(std::span<const uint8_t> bytes, size_t at, const char* tag) {
  return std::memcmp(bytes.data() + at, tag, 4) == 0;
}

}  // namespace

std::optional<TWaveSound> ParseWave(std::span<const uint8_t> file) {
  if (file.size() < 12 || !IsTag(file, 0, "RIFF") || !IsTag(file, 8, "WAVE")) return std::nullopt;
  std::optional<TWaveSound> format;
  std::span<const uint8_t> data;
  bool haveData = false;
  size_t at = 12;
  while (file.size() - at >= 8) {
    const uint32_t size = Get32(file, at + 4);
    const size_t body = at + 8;
    if (size > file.size() - body) return std::nullopt;
    if (IsTag(file, at, "fmt ")) {
      if (size < 16) return std::nullopt;
      TWaveSound sound;
      const uint16_t tag = Get16(file, body);
      sound.Channels = Get16(file, body + 2);
      sound.SampleRate = Get32(file, body + 4);
      const uint16_t blockAlign = Get16(file, body + 12);
      sound.BitsPerSample = Get16(file, body + 14);
      if (tag != 1 || (sound.Channels != 1 && sound.Channels != 2) || sound.SampleRate == 0 ||
          (sound.BitsPerSample != 8 && sound.BitsPerSample != 16) ||
          blockAlign != sound.Channels * sound.BitsPerSample / 8) {
        return std::nullopt;
      }
      format = sound;
    } else if (IsTag(file, at, "data")) {
      data = file.subspan(body, size);
      haveData = true;
    }
    // Chunks start on even offsets.
    at = body + size + (size & 1u);
    if (at > file.size()) break;
  }
  if (!format || !haveData) return std::nullopt;
  const size_t frameBytes = format->Channels * format->BitsPerSample / 8u;
  const size_t frames = data.size() / frameBytes;
  if (frames == 0) return std::nullopt;
  format->Pcm = data.first(frames * frameBytes);
  format->Length = std::chrono::microseconds(frames * 1000000ull / format->SampleRate);
  return format;
}

}  // namespace platform
