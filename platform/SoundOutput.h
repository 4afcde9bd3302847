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

}  // namespace platform
