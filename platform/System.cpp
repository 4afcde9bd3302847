#include "platform/System.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace platform {

namespace {

class TMachineClock final : public TClockSource {
 public:
  TClockPoint Now() override { return std::chrono::steady_clock::now(); }
  void SleepUntil(TClockPoint t) override {
    // Windows' sleeps run in whole ticks of its timer and may end a little before t: waited
    // for again, so that a wait never ends before its time on any system.
    while (std::chrono::steady_clock::now() < t) std::this_thread::sleep_until(t);
  }
};

TMachineClock gMachineClock;
std::atomic<TClockSource*> gClock{&gMachineClock};

}  // namespace

void SetClock(TClockSource* clock) { gClock = clock != nullptr ? clock : &gMachineClock; }

TClockPoint Now() { return gClock.load()->Now(); }

void SleepUntil(TClockPoint t) { gClock.load()->SleepUntil(t); }

void Sleep(uint32_t milliseconds) { SleepUntil(Now() + std::chrono::milliseconds(milliseconds)); }

std::atomic<bool> gDiagnostics{true};

void SetDiagnostics(bool on) { gDiagnostics = on; }

bool DiagnosticsOn() { return gDiagnostics; }

void StdOutLine(std::string_view line) {
  if (!gDiagnostics) return;
  // The windowed program has nobody reading stdout; a failed write changes nothing.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace platform
