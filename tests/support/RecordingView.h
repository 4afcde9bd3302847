#pragma once
// What a rescue shows, kept for in-process tests of the rescue procedure: the screen's lines, the
// states of the map, the clock time of every attempt; nothing is drawn.
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "archive/SectorStates.h"
#include "tests/support/VirtualClock.h"
#include "transfer/TransferEvents.h"

namespace testsupport {

// The lines are kept, and the clock time of every attempt is noted.
class TRecordingView final : public transfer::TTransferEvents {
 public:
  // clock: where the attempts' times are read (none: they are not noted).
  explicit TRecordingView(std::string out, TVirtualClock* clock = nullptr)
      : Out(std::move(out)), Clock(clock) {}

  void KeepStatusRows() override {}
  void Print(const std::string& text, bool newLine) override {
    Pending += text;
    if (newLine) NewLine();
  }
  void NewLine() override {
    Lines.push_back(Pending);
    Pending.clear();
  }
  void ShowMap(archive::TSectorStates& states, const sio::TDiskGeometry&) override {
    States = &states;
  }
  void Attempt(const transfer::TProgress& progress) override {
    if (Clock != nullptr) AttemptTimes.push_back({progress.N, Clock->Elapsed()});
  }
  void MapChanged() override {}
  void RecoveredLater(uint16_t n) override { Recovered.push_back(n); }
  void CopyProtected(uint16_t n) override { Protected.push_back(n); }
  void SectorBytes(std::span<const uint8_t>) override {}
  void End(const transfer::TProgress&) override {
    if (Clock != nullptr) EndTime = Clock->Elapsed();
  }
  // No map is drawn here: there is no picture, and that is no failure.
  bool WritePicture(const std::string& path, const std::vector<std::string>&,
                    std::string& error) override {
    PicturePaths.push_back(path);
    error.clear();
    return false;
  }

  // The clock time of the first attempt on sector n.
  double FirstAttempt(uint16_t n) const {
    for (const auto& [sector, time] : AttemptTimes) {
      if (sector == n) return time;
    }
    return -1;
  }

  std::string Out;
  TVirtualClock* Clock;
  std::vector<std::string> Lines;
  std::string Pending;
  archive::TSectorStates* States = nullptr;
  std::vector<uint16_t> Recovered;  // the sectors read good only on a later pass, in order
  std::vector<uint16_t> Protected;  // the sectors marked copy protection, in order
  std::vector<std::pair<uint16_t, double>> AttemptTimes;
  double EndTime = 0;
  std::vector<std::string> PicturePaths;
};

}  // namespace testsupport
