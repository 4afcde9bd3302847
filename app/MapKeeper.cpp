// The last transfer's sector map and its picture.
#include "app/MapKeeper.h"

#include "platform/Png.h"
#include "ui/MapPicture.h"

namespace app {

ui::TDiskMap& TMapKeeper::Show(archive::TSectorStates& states, const sio::TDiskGeometry& geometry) {
  // The map takes 8-bit counts; a count that does not fit must not pass for a smaller one.
  const uint8_t sectors =
      geometry.SectorsPerTrack > 255 ? 0 : static_cast<uint8_t>(geometry.SectorsPerTrack);
  auto map =
      std::make_unique<ui::TDiskMap>(ConfigRef, sectors, geometry.Tracks, &states, geometry.Sides);
  Current = map.get();
  Slot = std::move(map);  // releases the previous run's map
  Current->Visible = true;
  return *Current;
}

bool TMapKeeper::WritePicture(const std::string& path, const std::vector<std::string>& caption,
                              std::string& error) const {
  error.clear();
  if (Current == nullptr) return false;
  const ui::TPicture picture = ui::DrawMapPicture(*Current, **ConfigRef, caption);
  // A format the map does not draw has no picture, and that is no failure.
  if (picture.Width == 0) return false;
  return platform::WritePng(path, picture.Width, picture.Height, picture.Pixels, error);
}

}  // namespace app
