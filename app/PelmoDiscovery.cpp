// Drive discovery on the form's screen: the session's discovery, its lines on the screen, and
// the result as the run loop reads it.
#include "app/Pelmo.h"
#include "ui/AtariScreen.h"

namespace app {
namespace {

constexpr uint8_t kNoInterface = 255;
constexpr uint8_t kNoDrive = 0;
constexpr uint8_t kDriveFound = 1;

}  // namespace

TDiscovery TPelmo::Discover() {
  ShowStatus = false;
  return Session().Discover(
      [this](const std::string& text, bool newLine) { Screen->Print(text, newLine); });
}

uint8_t TPelmo::InitDrives() {
  switch (Discover()) {
    case discovery_found:
      return kDriveFound;
    case discovery_no_drive:
      return kNoDrive;
    case discovery_no_interface:
      break;
  }
  return kNoInterface;
}

}  // namespace app
