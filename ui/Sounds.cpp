#include "ui/Sounds.h"

#include <atomic>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/SoundOutput.h"

namespace ui {
namespace {

// The player threads still to be joined. A thread marks itself done as the last thing it does,
// so joining a done thread never waits for a sound.
class TPlayerThreads {
 public:
  ~TPlayerThreads() { Stop(); }

  // Runs body (which owns the request) on a thread of its own.
  template <typename TBody>
  void Start(TBody body) {
    std::list<TRunning> ended;
    {
      std::lock_guard lock(Mutex);
      if (Stopped) return;
      TakeEnded(ended);
      Launch(std::move(body));
    }
    // The ended threads only have to return; none of them waits for the lock.
    for (TRunning& thread : ended) thread.Thread.join();
  }

  void Stop() {
    std::list<TRunning> all;
    {
      std::lock_guard lock(Mutex);
      Stopped = true;
      all.swap(Running);
    }
    for (TRunning& thread : all) thread.Thread.join();
  }

  void Resume() {
    std::lock_guard lock(Mutex);
    Stopped = false;
  }

 private:
  struct TRunning {
    std::thread Thread;
    std::shared_ptr<std::atomic<bool>> Done = std::make_shared<std::atomic<bool>>(false);
  };

  // Starts the thread of one request; the caller holds the lock.
  template <typename TBody>
  void Launch(TBody body) {
    Running.emplace_back();
    TRunning& slot = Running.back();
    try {
      slot.Thread = std::thread([body = std::move(body), done = slot.Done]() mutable noexcept {
        body();
        done->store(true);
      });
    } catch (const std::exception&) {
      // No thread to be had (resources exhausted): the request is dropped, and the player with it.
      Running.pop_back();
    }
  }

  // Moves the threads that have ended into ended; the caller holds the lock.
  void TakeEnded(std::list<TRunning>& ended) {
    for (auto it = Running.begin(); it != Running.end();) {
      if (it->Done->load()) {
        ended.splice(ended.end(), Running, it++);
      } else {
        ++it;
      }
    }
  }

  std::mutex Mutex;
  std::list<TRunning> Running;
  bool Stopped = false;
};

TPlayerThreads& Players() {
  static TPlayerThreads players;
  return players;
}

}  // namespace

void TPlayer::Start(std::unique_ptr<TPlayer> player) {
  // The thread owns the player and frees it once Execute has returned.
  Players().Start([owned = std::move(player)]() mutable noexcept {
    try {
      owned->Execute();
    } catch (...) {
      // A sound that cannot be played is not worth reporting.
    }
    owned.reset();
  });
}

void TPlayer::Execute() { platform::Sound().PlayResource(ResName); }

void PlayDriveSound(snd sound) {
  if (static_cast<size_t>(sound) >= SoundNames.size()) return;
  // Without an output (the batch command, the headless program) a player thread would only
  // start and end again: the rescue would pay for one per sector.
  if (platform::SoundIsSilent()) return;
  TPlayer::Start(std::make_unique<TPlayer>(SoundNames[sound]));
}

void StopDriveSounds() { Players().Stop(); }

void ResumeDriveSounds() { Players().Resume(); }

}  // namespace ui
