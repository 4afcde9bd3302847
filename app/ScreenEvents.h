#pragma once
// TScreenEvents: a rescue or a write on the form's text screen: the log, the progress line on
// row 21, the sector buffer as the screen's overlay, the sector map, and the drive sound of
// every attempt; after a rescue, its result with the disk's directory.
// Trap: the map stays in the form's slot after the transfer, hidden, for F3.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/MapKeeper.h"
#include "archive/Contents.h"
#include "transfer/TransferEvents.h"
#include "ui/AtariScreen.h"
#include "ui/Config.h"
#include "ui/DiskMap.h"

namespace app {

class TScreenEvents final : public transfer::TTransferEvents {
 public:
  TScreenEvents(ui::TAtariScreen& screen, ui::TConfigRef configRef,
                std::unique_ptr<ui::TDiskMap>& diskMap)
      : Screen(screen), ConfigRef(configRef), Maps(configRef, diskMap) {}

  void KeepStatusRows() override;
  void Print(const std::string& text, bool newLine) override;
  void NewLine() override;
  void ShowMap(archive::TSectorStates& states, const sio::TDiskGeometry& geometry) override;
  void Attempt(const transfer::TProgress& progress) override;
  void MapChanged() override { Screen.Compose(); }
  void RecoveredLater(uint16_t n) override {
    Maps.MarkRecovered(n);
    Screen.Compose();
  }
  void CopyProtected(uint16_t n) override {
    Maps.MarkProtected(n);
    Screen.Compose();
  }
  void SectorBytes(std::span<const uint8_t> bytes) override;
  void End(const transfer::TProgress& last) override;
  bool WritePicture(const std::string& path, const std::vector<std::string>& caption,
                    std::string& error) override {
    return Maps.WritePicture(path, caption, error);
  }

  // The result stays on the screen, the map with its legend and, above them, the lines the
  // rescue ended with, then the directory of what the disk holds: each key shows the next page
  // of them, the key on the last one ends it. Under the legend a line says that F3 shows the
  // log the map covers.
  static constexpr const char* kBehindTheMap = "F3: the text behind the map";
  void ShowResult(const std::function<uint8_t()>& getKey,
                  const archive::TDiskContents& contents = {});

 private:
  ui::TAtariScreen& Screen;
  ui::TConfigRef ConfigRef;
  TMapKeeper Maps;
  void KeepResultLine();

  // The lines printed once the transfer ended (its result), and the one being printed.
  bool Ended = false;
  std::vector<std::string> ResultLines;
  std::string Pending;
};

}  // namespace app
