#pragma once
// TMapKeeper: the sector map of the last transfer, made from its states when the format is known
// and kept in the owner's slot until the next transfer replaces it; the picture of it for a file
// beside an image. The window shows it on the screen; the batch commands only draw it.
// Trap: a format the map cannot draw gives its message box when the map is made, and no picture.
#include <memory>
#include <string>
#include <vector>

#include "archive/SectorStates.h"
#include "sio/Geometry.h"
#include "ui/Config.h"
#include "ui/DiskMap.h"

namespace app {

class TMapKeeper {
 public:
  TMapKeeper(ui::TConfigRef configRef, std::unique_ptr<ui::TDiskMap>& slot)
      : ConfigRef(configRef), Slot(slot) {}

  // The map of states, visible; it replaces the one in the slot.
  ui::TDiskMap& Show(archive::TSectorStates& states, const sio::TDiskGeometry& geometry);
  // This transfer's map, or none before Show.
  ui::TDiskMap* Map() const { return Current; }
  // Sector n of this transfer's map was read good only on a later pass (nothing before Show).
  void MarkRecovered(uint16_t n) const {
    if (Current != nullptr) Current->MarkRecovered(n);
  }
  // Sector n of this transfer's map is copy protection an ATX image keeps.
  void MarkProtected(uint16_t n) const {
    if (Current != nullptr) Current->MarkProtected(n);
  }
  // Writes the picture of the map to path with caption under it; false with a reason, or with
  // none when there is no map to draw.
  bool WritePicture(const std::string& path, const std::vector<std::string>& caption,
                    std::string& error) const;

 private:
  ui::TConfigRef ConfigRef;
  std::unique_ptr<ui::TDiskMap>& Slot;
  ui::TDiskMap* Current = nullptr;
};

}  // namespace app
