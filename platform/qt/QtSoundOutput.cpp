#include "platform/qt/QtSoundOutput.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QBuffer>
#include <QByteArray>
#include <QMediaDevices>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Resources.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

uint16_t Get16(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

uint32_t Get32(std::span<const uint8_t> bytes, size_t at) {
  return Get16(bytes, at) | (static_cast<uint32_t>(Get16(bytes, at + 2)) << 16);
}

bool IsTag(std::span<const uint8_t> bytes, size_t at, const char* tag) {
  return std::memcmp(bytes.data() + at, tag, 4) == 0;
}

// How long after its end a sink is kept, so that the server has played out what it was given.
constexpr std::chrono::milliseconds kDrainGrace{400};

// Lives on the sound thread; every sink and buffer is its child.
class TSoundWorker final : public QObject {
 public:
  void Play(const TWaveSound& wave, Clock::time_point accepted) {
    // A request that waited longer than its own length (the thread was held up, say by a slow
    // audio server) would now overlap the next one: its moment has passed.
    if (Clock::now() - accepted > wave.Length) return;
    const QAudioDevice device = QMediaDevices::defaultAudioOutput();
    if (device.isNull()) return;
    QAudioFormat format;
    format.setSampleRate(static_cast<int>(wave.SampleRate));
    format.setChannelCount(wave.Channels);
    format.setSampleFormat(wave.BitsPerSample == 8 ? QAudioFormat::UInt8 : QAudioFormat::Int16);

    // The samples stay where the program holds them; the buffer only reads them.
    auto* buffer = new QBuffer(this);
    buffer->setData(QByteArray::fromRawData(reinterpret_cast<const char*>(wave.Pcm.data()),
                                            static_cast<qsizetype>(wave.Pcm.size())));
    buffer->open(QIODevice::ReadOnly);
    auto* sink = new QAudioSink(device, format, this);
    auto done = std::make_shared<bool>(false);
    auto finish = [sink, buffer, done]() {
      if (*done) return;
      *done = true;
      sink->stop();
      sink->deleteLater();
      buffer->deleteLater();
    };
    // A device that fails stops the sink at once; otherwise it is released once played out.
    QObject::connect(sink, &QAudioSink::stateChanged, this, [sink, finish](QAudio::State state) {
      if (state == QAudio::StoppedState && sink->error() != QAudio::NoError) finish();
    });
    const auto keep =
        std::chrono::duration_cast<std::chrono::milliseconds>(wave.Length) + kDrainGrace;
    QTimer::singleShot(keep, this, finish);
    sink->start(buffer);
  }
};

// The sound thread: its worker is made, used and destroyed on it.
class TSoundThread final : public QThread {
 public:
  TSoundWorker* Start() {
    std::future<TSoundWorker*> ready = Ready.get_future();
    start();
    return ready.get();
  }

 protected:
  void run() override {
    {
      TSoundWorker worker;
      Ready.set_value(&worker);
      // Bring the audio backend up now rather than on the first sound.
      QMetaObject::invokeMethod(
          &worker, [] { (void)QMediaDevices::defaultAudioOutput(); }, Qt::QueuedConnection);
      exec();
    }
  }

 private:
  std::promise<TSoundWorker*> Ready;
};

class TQtSoundOutput final : public TSoundOutput {
 public:
  TQtSoundOutput() { Worker = Thread.Start(); }

  ~TQtSoundOutput() override {
    std::unique_lock lock(Mutex);
    Closed = true;
    Idle.wait(lock, [this] { return Callers == 0; });
    lock.unlock();
    Thread.quit();
    Thread.wait();
  }

  TQtSoundOutput(const TQtSoundOutput&) = delete;
  TQtSoundOutput& operator=(const TQtSoundOutput&) = delete;

  void PlayResource(const std::string& name) override {
    {
      std::lock_guard lock(Mutex);
      if (Closed) return;
      ++Callers;
    }
    Request(name);
    std::lock_guard lock(Mutex);
    if (--Callers == 0) Idle.notify_all();
  }

 private:
  void Request(const std::string& name) {
    std::optional<TWaveSound> wave;
    try {
      if (!HasResource(name)) return;
      wave = ParseWave(FindResource(name));
    } catch (...) {
      return;  // gone since, or unreadable: nothing is played, nothing is said
    }
    if (!wave) return;
    const Clock::time_point now = Clock::now();
    {
      std::lock_guard lock(Mutex);
      if (now < BusyUntil) return;  // one of ours still plays: drop, never queue or cut
      BusyUntil = now + wave->Length;
    }
    TSoundWorker* worker = Worker;
    QMetaObject::invokeMethod(
        worker, [worker, sound = *wave, now] { worker->Play(sound, now); }, Qt::QueuedConnection);
  }

  TSoundThread Thread;
  TSoundWorker* Worker = nullptr;
  std::mutex Mutex;
  std::condition_variable Idle;
  Clock::time_point BusyUntil{};
  int Callers = 0;
  bool Closed = false;
};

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

std::unique_ptr<TSoundOutput> CreateQtSoundOutput() { return std::make_unique<TQtSoundOutput>(); }

}  // namespace platform
