#pragma once
// TSectorLoop: what the rescue and the write share as they go over a disk sector by sector: the
// drive's status and format asked again while they fail, the recovery step after a failed
// sector, a drive that stopped answering told by the sectors it left silent, where a sector lies
// for the progress line, and the check after each exchange whether to go on.
// Trap: Check processes the application's messages, so the form's handlers run inside it.
#include <cstdint>
#include <functional>

#include "platform/Application.h"
#include "sio/Atari.h"
#include "sio/Tenfifty.h"
#include "transfer/TransferEvents.h"

namespace transfer {

// Why a transfer stops before its end.
enum TStop : uint8_t {
  stop_none,
  stop_interrupted,     // the application is ending
  stop_interface_lost,  // the interface went away
  stop_drive_silent,    // the drive stopped answering
  stop_given_up,        // the disk takes no writes
};

// How the drive's format came.
enum TFormatSource : uint8_t {
  format_percom,   // the drive sent its PERCOM block
  format_refused,  // it has none (it refused the command): the format of its status
  format_failed,   // its block never came through: the format of its status
};

// The status, asked again after a pause while the drive does not answer it; false when it never
// does, or the interface is lost.
bool AskStatus(sio::TTenfifty& drive);
// The format: PERCOM, asked again when it fails; a drive without PERCOM, and one whose block
// never comes through, get the format of their status.
TFormatSource AskFormat(sio::TTenfifty& drive);

class TSectorLoop {
 public:
  // Tries of status and PERCOM before the drive is taken at its word, and the pause between.
  static constexpr int kFormatTries = 3;
  static constexpr uint32_t kSettleMs = 250;
  static constexpr uint32_t kPauseMs = 100;
  // Sectors in a row that got no answer, nor did the status after them: the drive is off.
  static constexpr int kSilentSectors = 3;

  TSectorLoop(platform::TApplication& app, sio::TAtari& port, sio::TTenfifty& drive,
              TTransferEvents& events)
      : App(app), Port(port), Drive(drive), Events(events) {}

  bool AskStatus() { return transfer::AskStatus(Drive); }
  TFormatSource AskFormat() { return transfer::AskFormat(Drive); }
  // After a failed sector n: its line, the status asked (and shown as hex when showStatus), the
  // read of sector other, the pauses between. The status's answer.
  sio::TAnswer Recover(uint16_t n, uint16_t other, bool showStatus);
  // Messages processed: whether the application ends, the user asked to stop, or the interface
  // is gone.
  TStop Check(const sio::TAnswer& last);
  // Asked at every check: true stops the transfer as the end of the program would.
  std::function<bool()> StopAsked = nullptr;
  bool Lost() const { return Port.DeviceLost(); }
  // A sector finished: counted with the sectors before it that got no answer at all; true once
  // kSilentSectors of them came in a row.
  bool CountSilent(bool silent);
  // Where sector n of geometry lies, as a progress of phase.
  static TProgress At(TPhase phase, uint16_t n, const sio::TDiskGeometry& geometry);
  // "00E0FF10": the status's four bytes as one number, byte 3 first.
  static std::string StatusHex(const uint8_t (&status)[4]);

 private:
  platform::TApplication& App;
  sio::TAtari& Port;
  sio::TTenfifty& Drive;
  TTransferEvents& Events;
  int SilentInARow = 0;
};

}  // namespace transfer
