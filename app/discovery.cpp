// Drive discovery: list the FTDI interfaces, open the first one afresh at the bus's standard
// speed, and ask D1 for its status and disk format.
#include <string>

#include "app/main.h"
#include "platform/System.h"
#include "sio/atari.h"
#include "sio/protocol.h"
#include "sio/tenfifty.h"
#include "ui/atariscreen.h"

namespace app {
namespace {

constexpr uint8_t kNoInterface = 255;
constexpr uint8_t kNoDrive = 0;
constexpr uint8_t kDriveFound = 1;

}  // namespace

uint8_t TPelmo::InitDrives() {
  uint8_t result = kNoInterface;
  ShowStatus = false;
  if (Atari->Handle()) {
    const bool lost = Atari->DeviceLost();
    Atari->Close();
    // An interface that went away may be back (plugged in again, maybe as another device):
    // only then is the device list read again.
    if (lost) Atari->Rescan();
  }

  const auto count = Atari->DeviceCount();
  if (count == 0) {
    Screen->Print("No FTDI devices found ...", true);
    platform::StdOutLine("disks checked");
    return kNoInterface;
  }
  Screen->Print(std::to_string(count) + " FTDI device(s) found:", true);
  for (decltype(+count) i = 0; i < count; ++i) {
    Screen->Print(
        Atari->DeviceSerial(i) + "|" + Atari->DeviceDescription(i) + "|" + Atari->DeviceId(i),
        true);
  }
  // Only the last entry's serial number is looked at; the match changes nothing else.
  const std::string lastSerial = Atari->DeviceSerial(count - 1);
  if (lastSerial.size() >= 3 && lastSerial.compare(0, 3, "VDX") == 0) {
    Screen->Print("Vendrix's device detected.", true);
  }
  Screen->NewLine();

  if (!Atari->Open()) {
    Screen->Print("Error opening port ...", true);
    return kNoInterface;
  }
  Screen->Print("Device opened succesfully", true);
  if (!Atari->SetPokeyDivisor(sio::StandardDivisor)) {
    Screen->Print("Error seting pokey Divisor.", true);
    return kNoInterface;
  }
  result = kNoDrive;
  Atari->SetTimeouts(sio::ProbeTimeoutMs, sio::ProbeTimeoutMs);

  Found = {};
  Drives[1] = std::make_unique<sio::TTenfifty>(*Atari, sio::DeviceD1);
  Screen->Print("Checking for D1: ", false);
  // Lets the probe line show while the drive is asked.
  App.ProcessMessages();
  sio::TTenfifty& drive = *Drives[1];
  drive.GetStatus();
  if (drive.DrivePresent) {
    drive.GetPercom();
    drive.GetStatus();
    result = kDriveFound;
    Found[1] = true;
  } else {
    Screen->Print("not ", false);
  }
  Screen->Print("found.", true);
  FindMoreDrives(result);
  Atari->SetTimeouts(sio::TransferTimeoutMs, sio::TransferTimeoutMs);
  platform::StdOutLine("disks checked");
  return result;
}

void TPelmo::FindMoreDrives(uint8_t& result) {
  for (size_t n = 2; n < Drives.size(); ++n) {
    Drives[n].reset();
    if (!Sought[n]) continue;
    auto drive =
        std::make_unique<sio::TTenfifty>(*Atari, static_cast<uint8_t>(sio::DeviceD1 + n - 1));
    Atari->SetTimeouts(sio::ProbeTimeoutMs, sio::ProbeTimeoutMs);
    App.ProcessMessages();
    if (!drive->Probe()) continue;
    drive->GetPercom();
    drive->GetStatus();
    Screen->Print("Checking for D" + std::to_string(n) + ": found.", true);
    Drives[n] = std::move(drive);
    Found[n] = true;
    result = kDriveFound;
  }
}

}  // namespace app
