#pragma once
// TConsoleEvents: a rescue or a write as the batch commands show it: the log's lines on stderr
// as the screen would have logged them, a progress bar under them on a terminal, and the sector
// map kept (not shown) for the picture beside the image. A signal that asks the program to end
// is turned into the application's end at every attempt.
// Trap: a line is logged as the screen logs it: one message per line end, control characters
// dropped and bit 7 (inverse video on the screen) cleared.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/BatchConsole.h"
#include "app/MapKeeper.h"
#include "platform/Application.h"
#include "transfer/TransferEvents.h"
#include "ui/Config.h"
#include "ui/DiskMap.h"

namespace app {

class TConsoleEvents final : public transfer::TTransferEvents {
 public:
  TConsoleEvents(platform::TApplication& app, TBatchConsole& console, ui::TConfigRef configRef)
      : App(app), Console(console), Maps(configRef, Map) {}

  void KeepStatusRows() override {}
  void Print(const std::string& text, bool newLine) override;
  void NewLine() override;
  void ShowMap(archive::TSectorStates& states, const sio::TDiskGeometry& geometry) override {
    Maps.Show(states, geometry);
  }
  void Attempt(const transfer::TProgress& progress) override;
  void MapChanged() override {}
  void RecoveredLater(uint16_t n) override { Maps.MarkRecovered(n); }
  void CopyProtected(uint16_t n) override { Maps.MarkProtected(n); }
  void SectorBytes(std::span<const uint8_t> /*bytes*/) override {}
  void End(const transfer::TProgress& last) override;
  bool WritePicture(const std::string& path, const std::vector<std::string>& caption,
                    std::string& error) override {
    return Maps.WritePicture(path, caption, error);
  }

 private:
  // Ctrl-C, SIGTERM or SIGHUP end the transfer as a closed window would.
  void CheckStop();

  platform::TApplication& App;
  TBatchConsole& Console;
  std::unique_ptr<ui::TDiskMap> Map;
  TMapKeeper Maps;
  std::string Pending;  // the line being logged
};

}  // namespace app
