#pragma once
// TBatchSignals: for a batch command's lifetime, a timer on its headless application that turns
// Ctrl-C, SIGTERM or SIGHUP into the application's end at its next tick, as the window's timer
// does, so that a long wait inside the work (a format, a slow drive) ends too.
// Trap: the timer ticks only while messages are processed; the work's own checks stay.
#include <memory>

#include "platform/Application.h"

namespace app {

class TBatchSignals {
 public:
  explicit TBatchSignals(platform::TApplication& app);
  ~TBatchSignals();
  TBatchSignals(const TBatchSignals&) = delete;
  TBatchSignals& operator=(const TBatchSignals&) = delete;

 private:
  std::unique_ptr<platform::TTimer> Timer;
};

}  // namespace app
