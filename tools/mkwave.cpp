// pelmo_mkwave normal|turbo OUT: synthesises one drive sound as a RIFF WAVE file (PCM, mono,
// 48000 Hz, 16 bits, only a 16-byte "fmt " chunk and a "data" chunk): the click of a head step
// followed by the whirr of the spindle motor. The turbo sound is shorter and brighter. The noise
// comes from a fixed-seed generator, so every build writes the same bytes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <numbers>
#include <string>
#include <vector>

#include "tools/WriteBlob.h"

namespace {

constexpr uint32_t kSampleRate = 48000;
constexpr uint16_t kChannels = 1;
constexpr uint16_t kBitsPerSample = 16;

struct TVoice {
  uint32_t Samples;   // length of the sound
  double ThumpHz;     // body of the step click
  double RingHz;      // metallic ring of the head carriage
  double ClickDecay;  // seconds
  double MotorHz;     // fundamental of the motor hum
  double WobbleHz;    // rotation that modulates the rush of the disk
  double Rush;        // one-pole low-pass coefficient of the rush noise: higher is brighter
  double FadeOut;     // seconds
};

constexpr TVoice kNormal = {4270, 190.0, 2300.0, 0.008, 96.0, 24.0, 0.15, 0.006};
constexpr TVoice kTurbo = {2543, 260.0, 3600.0, 0.005, 150.0, 40.0, 0.35, 0.004};

// xorshift32: the same noise on every machine.
class TNoise {
 public:
  double Next() {
    State ^= State << 13;
    State ^= State >> 17;
    State ^= State << 5;
    return static_cast<double>(State) / 2147483648.0 - 1.0;
  }

 private:
  uint32_t State = 0x1050u;
};

std::vector<int16_t> Synthesise(const TVoice& voice) {
  constexpr double kTwoPi = 2.0 * std::numbers::pi;
  TNoise noise;
  double rush = 0.0;
  std::vector<int16_t> samples(voice.Samples);
  const double fadeIn = 0.001;
  const double length = static_cast<double>(voice.Samples) / kSampleRate;
  for (uint32_t i = 0; i < voice.Samples; ++i) {
    const double t = static_cast<double>(i) / kSampleRate;
    const double white = noise.Next();

    const double click =
        0.55 * white * std::exp(-t / 0.0015) +
        0.45 * std::sin(kTwoPi * voice.ThumpHz * t) * std::exp(-t / voice.ClickDecay) +
        0.30 * std::sin(kTwoPi * voice.RingHz * t) * std::exp(-t / (voice.ClickDecay / 2));

    rush += voice.Rush * (white - rush);
    const double wobble = 1.0 + 0.3 * std::sin(kTwoPi * voice.WobbleHz * t);
    const double phase = kTwoPi * voice.MotorHz * t + 0.2 * std::sin(kTwoPi * voice.WobbleHz * t);
    const double whirr = 0.16 * std::sin(phase) + 0.08 * std::sin(2 * phase) +
                         0.04 * std::sin(3 * phase) + 0.45 * rush * wobble;

    double envelope = 1.0;
    if (t < fadeIn) envelope = t / fadeIn;
    const double left = length - t;
    if (left < voice.FadeOut)
      envelope *= 0.5 - 0.5 * std::cos(std::numbers::pi * left / voice.FadeOut);

    const double value = std::clamp(0.8 * envelope * (click + whirr), -1.0, 1.0);
    samples[i] = static_cast<int16_t>(std::lround(value * 32767.0));
  }
  return samples;
}

void Put16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

void Put32(std::vector<uint8_t>& out, uint32_t value) {
  Put16(out, static_cast<uint16_t>(value));
  Put16(out, static_cast<uint16_t>(value >> 16));
}

void PutTag(std::vector<uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

std::vector<uint8_t> Wave(const std::vector<int16_t>& samples) {
  const uint16_t blockAlign = kChannels * kBitsPerSample / 8;
  const auto dataBytes = static_cast<uint32_t>(samples.size() * blockAlign);
  std::vector<uint8_t> out;
  PutTag(out, "RIFF");
  Put32(out, 4 + (8 + 16) + (8 + dataBytes));
  PutTag(out, "WAVE");
  PutTag(out, "fmt ");
  Put32(out, 16);
  Put16(out, 1);  // PCM
  Put16(out, kChannels);
  Put32(out, kSampleRate);
  Put32(out, kSampleRate * blockAlign);
  Put16(out, blockAlign);
  Put16(out, kBitsPerSample);
  PutTag(out, "data");
  Put32(out, dataBytes);
  for (int16_t sample : samples) Put16(out, static_cast<uint16_t>(sample));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: pelmo_mkwave normal|turbo OUT\n";
    return 2;
  }
  const std::string kind = argv[1];
  if (kind != "normal" && kind != "turbo") {
    std::cerr << "pelmo_mkwave: unknown sound \"" << kind << "\" (normal or turbo)\n";
    return 2;
  }
  const std::vector<uint8_t> blob = Wave(Synthesise(kind == "normal" ? kNormal : kTurbo));
  return WriteBlob(argv[2], blob);
}
