#include "platform/win32/Win32SoundOutput.h"

// clang-format off
#include <windows.h>
#include <mmsystem.h>
// clang-format on
// windows.h names its own FindResource so (FindResourceA); ours is platform::FindResource.
#undef FindResource

#include <chrono>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/Resources.h"
#include "platform/Wave.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long an idle device stays open, so that the next sound starts without opening it again.
constexpr DWORD kIdleClose = 2000;

struct TRequest {
  TWaveSound Wave;
  Clock::time_point Accepted;
};

// The events the sound thread waits for: a request or the end, and a buffer played out.
class TEvent {
 public:
  TEvent() : Handle(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  ~TEvent() {
    if (Handle != nullptr) ::CloseHandle(Handle);
  }
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;
  HANDLE Get() const { return Handle; }

 private:
  HANDLE Handle;
};

class TWin32SoundOutput final : public TSoundOutput {
 public:
  TWin32SoundOutput() : Thread([this] { Serve(); }) {}

  ~TWin32SoundOutput() override {
    {
      std::lock_guard lock(Mutex);
      Closed = true;
    }
    ::SetEvent(Wake.Get());
    Thread.join();
  }

  TWin32SoundOutput(const TWin32SoundOutput&) = delete;
  TWin32SoundOutput& operator=(const TWin32SoundOutput&) = delete;

  void PlayResource(const std::string& name) override {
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
      if (Closed || now < BusyUntil) return;  // one of ours still plays: drop, never queue or cut
      BusyUntil = now + wave->Length;
      Pending = TRequest{*wave, now};
    }
    ::SetEvent(Wake.Get());
  }

 private:
  // The sound thread: opens the device for a sound's format, writes its samples, frees what has
  // been played, and resets and closes the device when idle or at the end.
  void Serve() {
    // Bring the system's audio up now rather than on the first sound.
    (void)::waveOutGetNumDevs();
    for (;;) {
      const HANDLE events[] = {Wake.Get(), Played.Get()};
      const DWORD wait = Device != nullptr && Buffers.empty() ? kIdleClose : INFINITE;
      const DWORD woken = ::WaitForMultipleObjects(2, events, FALSE, wait);
      ReleasePlayed();
      if (woken == WAIT_TIMEOUT) CloseDevice();
      std::optional<TRequest> request;
      {
        std::lock_guard lock(Mutex);
        if (Closed) break;
        request.swap(Pending);
      }
      if (request) Start(*request);
    }
    CloseDevice();
  }

  void Start(const TRequest& request) {
    const TWaveSound& wave = request.Wave;
    // A request that waited longer than its own length would now overlap the next one.
    if (Clock::now() - request.Accepted > wave.Length) return;
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = wave.Channels;
    format.nSamplesPerSec = wave.SampleRate;
    format.wBitsPerSample = wave.BitsPerSample;
    format.nBlockAlign = static_cast<WORD>(wave.Channels * wave.BitsPerSample / 8);
    format.nAvgBytesPerSec = wave.SampleRate * format.nBlockAlign;
    if (Device != nullptr && !SameFormat(format)) CloseDevice();
    if (Device == nullptr) {
      if (::waveOutOpen(&Device, WAVE_MAPPER, &format, reinterpret_cast<DWORD_PTR>(Played.Get()), 0,
                        CALLBACK_EVENT) != MMSYSERR_NOERROR) {
        Device = nullptr;
        return;  // no device: nothing is played, nothing is said
      }
      Format = format;
    }
    WAVEHDR& header = Buffers.emplace_back();
    // The samples stay where the program holds them; the device only reads them.
    header.lpData = const_cast<LPSTR>(reinterpret_cast<const char*>(wave.Pcm.data()));
    header.dwBufferLength = static_cast<DWORD>(wave.Pcm.size());
    if (::waveOutPrepareHeader(Device, &header, sizeof(header)) != MMSYSERR_NOERROR) {
      Buffers.pop_back();
      return;
    }
    if (::waveOutWrite(Device, &header, sizeof(header)) != MMSYSERR_NOERROR) {
      ::waveOutUnprepareHeader(Device, &header, sizeof(header));
      Buffers.pop_back();
    }
  }

  bool SameFormat(const WAVEFORMATEX& format) const {
    return format.nChannels == Format.nChannels && format.nSamplesPerSec == Format.nSamplesPerSec &&
           format.wBitsPerSample == Format.wBitsPerSample;
  }

  void ReleasePlayed() {
    for (auto at = Buffers.begin(); at != Buffers.end();) {
      if ((at->dwFlags & WHDR_DONE) == 0) {
        ++at;
        continue;
      }
      ::waveOutUnprepareHeader(Device, &*at, sizeof(WAVEHDR));
      at = Buffers.erase(at);
    }
  }

  void CloseDevice() {
    if (Device == nullptr) return;
    // Whatever still plays stops here; its buffers come back marked done.
    ::waveOutReset(Device);
    for (WAVEHDR& header : Buffers) ::waveOutUnprepareHeader(Device, &header, sizeof(header));
    Buffers.clear();
    ::waveOutClose(Device);
    Device = nullptr;
  }

  TEvent Wake;
  TEvent Played;
  std::mutex Mutex;
  Clock::time_point BusyUntil{};
  std::optional<TRequest> Pending;
  bool Closed = false;
  // The sound thread's own.
  HWAVEOUT Device = nullptr;
  WAVEFORMATEX Format{};
  std::list<WAVEHDR> Buffers;
  std::thread Thread;  // last: it starts once the rest is there
};

}  // namespace

std::unique_ptr<TSoundOutput> CreateWin32SoundOutput() {
  return std::make_unique<TWin32SoundOutput>();
}

}  // namespace platform
