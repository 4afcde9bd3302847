#pragma once
// What FAKEUSB puts on the emulated USB bus: devices separated by ";", each CHIP[,KEY=VALUE...]
// with CHIP one of ft232r, ft232h, ft2232h. Keys of the chip: serial=, description=,
// manufacturer=; of its serial side: pty=PATH (a tty, for example a pseudo-terminal's slave) or
// the virtual drive's keys as `--interface virtual:` takes them (image=, drive=, bad=, pace=,
// trace=, ...) with command=rts|dtr|rts-inverted|dtr-inverted for the modem line the drive
// watches (default rts); of the USB link: unplug=SECTOR (the device is pulled when the drive is
// asked for that sector), unplugbytes=N, unplugat=SECONDS, replug=SECONDS, latein=MS@N,
// lateout=MS@N, shortin=N, shortout=N, detach=fail; log=PATH (every control request, decoded).
// Trap: the virtual drive's own short= is a sector fault; a short USB transfer is shortin= or
// shortout=.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sio/Protocol.h"
#include "tests/fakeusb/Chip.h"

namespace fakeusb {

// The N-th bulk transfer of one direction that carries data (counted from 1) completes Ms late.
struct TLateTransfer {
  uint32_t Ms = 0;
  uint32_t Nth = 0;  // 0: none
};

struct TDeviceConfig {
  TChipKind Chip = chip_ft232r;
  std::string Serial;
  std::string Description;
  std::string Manufacturer = "FTDI";
  std::string PtyPath;         // the serial side is this tty; empty: the virtual drive
  std::string VirtualOptions;  // the virtual drive's keys, comma-separated
  sio::TCommandWiring Wiring;  // the modem line the virtual drive takes COMMAND from
  uint16_t UnplugSector = 0;   // 0: never
  uint64_t UnplugBytes = 0;    // serial bytes through the bulk pipes, both ways; 0: never
  double UnplugSeconds = -1;   // since the library was loaded; below 0: never
  double ReplugSeconds = -1;   // after the unplug; below 0: never
  TLateTransfer LateIn;
  TLateTransfer LateOut;
  uint32_t ShortIn = 0;   // the N-th bulk-in transfer with data carries one byte; 0: none
  uint32_t ShortOut = 0;  // the N-th bulk-out transfer takes half its bytes; 0: none
  bool DetachFails = false;
  std::string LogPath;
};

// False and a one-line message naming the device and the bad key or value.
bool ParseFakeUsb(std::string_view text, std::vector<TDeviceConfig>& devices, std::string& error);

}  // namespace fakeusb
