#pragma once
// Asynchronous playback of a WAVE resource of the program. Never blocks, never fails visibly,
// never plays a default sound; a request made while one of our sounds still plays is dropped.
// One process-wide instance; the default is silent.
#include <string>

namespace platform {

class TSoundOutput {
 public:
  virtual ~TSoundOutput() = default;
  virtual void PlayResource(const std::string& name) = 0;
};

TSoundOutput& Sound();
void SetSound(TSoundOutput* sound);
// True while no output is installed (the default, or SetSound(nullptr)): a request has nothing
// to play.
bool SoundIsSilent();

}  // namespace platform
