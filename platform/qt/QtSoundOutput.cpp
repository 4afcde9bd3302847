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
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Resources.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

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

std::unique_ptr<TSoundOutput> CreateQtSoundOutput() { return std::make_unique<TQtSoundOutput>(); }

}  // namespace platform
