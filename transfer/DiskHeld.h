#pragma once
// LookAtDisk: what the disk in a drive holds before it is written over. Its boot sectors and
// DOS 2's VTOC and directory (or ten sectors spread over a disk too small for those) are read
// once each, then the sectors its DOS names as its own; a sector that comes back with a byte
// other than zero is data. A blank disk reads as zeros, one never formatted reads nothing:
// neither holds data.
// Trap: the drive's status and format must have been asked first (its geometry says what a
// sector is); nothing here writes, retries or recovers.
#include <string>

#include "platform/Application.h"

namespace sio {
class TTenfifty;
}

namespace transfer {

struct TDiskHeld {
  bool Data = false;     // some sector read holds a byte other than zero
  bool Stopped = false;  // the application ended before the look was done
  // What the data is: "Atari DOS 2.0S directory, 12 files", "not a DOS disk: its boot sector
  // loads 3 sectors at $0700 (init $0707)", "no DOS; data in sectors 361, 362".
  std::string What;
};

TDiskHeld LookAtDisk(platform::TApplication& app, sio::TTenfifty& drive);

}  // namespace transfer
