#pragma once
// The drive sounds. PlayDriveSound returns at once and never fails visibly: each request runs on
// a short-lived TPlayer thread of its own that hands the name to the platform's sound output and
// ends while the sound plays on. Requests are not ordered: of two made close together either may
// reach the sound output first, and one made while a sound still plays is dropped there. With no
// output installed (platform::SoundIsSilent) a request starts no thread: there is nothing to play.
// Trap: the player threads use the installed sound output; StopDriveSounds must have joined them
// before that output is uninstalled and destroyed.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace ui {

enum snd : uint8_t { snd_1050_normal, snd_1050_turbo };

// The WAVE resource of each sound; names are matched without regard to case.
inline constexpr std::array<const char*, 2> SoundNames = {"s_19200bps", "s_turbo"};

// One request. Its thread owns it and frees it when Execute returns; nobody waits for it.
class TPlayer {
 public:
  explicit TPlayer(std::string resName) : ResName(std::move(resName)) {}
  virtual ~TPlayer() = default;
  TPlayer(const TPlayer&) = delete;
  TPlayer& operator=(const TPlayer&) = delete;

  // Runs Execute on a new thread that then frees the player; the thread is joined by a later
  // request once it has ended, or by StopDriveSounds. A thread that cannot be started, or a
  // request while the sounds are stopped, drops the request silently.
  static void Start(std::unique_ptr<TPlayer> player);

  const std::string ResName;

 protected:
  // Hands ResName to the platform's sound output, which plays it asynchronously.
  virtual void Execute();
};

void PlayDriveSound(snd sound);

// Joins every player thread and drops every request until ResumeDriveSounds: no player uses the
// sound output any more once it returns.
void StopDriveSounds();
void ResumeDriveSounds();

}  // namespace ui
