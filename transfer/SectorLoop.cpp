// The steps the rescue and the write share over a disk's sectors.
#include "transfer/SectorLoop.h"

#include <algorithm>
#include <cstdio>

#include "platform/System.h"

namespace transfer {

bool AskStatus(sio::TTenfifty& drive) {
  for (int attempt = 0; attempt < TSectorLoop::kFormatTries; ++attempt) {
    if (attempt > 0) platform::Sleep(TSectorLoop::kSettleMs);
    const sio::TAnswer answer = drive.GetStatus();
    if (answer) return true;
    if (answer.Failure == sio::fail_lost) return false;
  }
  return false;
}

TFormatSource AskFormat(sio::TTenfifty& drive) {
  for (int attempt = 0; attempt < TSectorLoop::kFormatTries; ++attempt) {
    if (attempt > 0) platform::Sleep(TSectorLoop::kSettleMs);
    const sio::TAnswer answer = drive.GetPercom();
    if (answer) return format_percom;
    if (answer.Failure == sio::fail_refused) return format_refused;  // the default stands
    if (answer.Failure == sio::fail_lost) break;
  }
  drive.DefaultFormat();
  return format_failed;
}

sio::TAnswer TSectorLoop::Recover(uint16_t n, uint16_t other, bool showStatus) {
  Events.Print("Trying to recover sector: " + std::to_string(n), true);
  platform::Sleep(kSettleMs);
  sio::TAnswer status = Drive.GetStatus();
  platform::Sleep(kPauseMs);
  if (showStatus) Events.Print(StatusHex(Drive.Status), true);
  Drive.ReadSector(other);
  platform::Sleep(kPauseMs);
  return status;
}

TStop TSectorLoop::Check(const sio::TAnswer& last) {
  App.ProcessMessages();
  // A lost interface says more than the end the user asked for.
  if (Port.DeviceLost() || last.Failure == sio::fail_lost) return stop_interface_lost;
  if (App.Terminated() || (StopAsked && StopAsked())) return stop_interrupted;
  return stop_none;
}

bool TSectorLoop::CountSilent(bool silent) {
  SilentInARow = silent ? SilentInARow + 1 : 0;
  return SilentInARow >= kSilentSectors;
}

TProgress TSectorLoop::At(TPhase phase, uint16_t n, const sio::TDiskGeometry& geometry) {
  const auto perTrack = static_cast<unsigned>(std::max<uint16_t>(geometry.SectorsPerTrack, 1));
  const auto k = static_cast<unsigned>(n - 1);
  TProgress progress;
  progress.Phase = phase;
  progress.Track = static_cast<uint8_t>(k / perTrack);
  progress.Sector = static_cast<uint16_t>(k % perTrack + 1);
  progress.N = n;
  return progress;
}

std::string TSectorLoop::StatusHex(const uint8_t (&status)[4]) {
  char text[16];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X", status[3], status[2], status[1], status[0]);
  return text;
}

}  // namespace transfer
