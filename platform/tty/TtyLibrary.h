#pragma once
// The FTDI library interface over one serial port of the operating system (tty:DEVICE[,OPTIONS]):
// any USB-serial chip through its kernel driver, or a real RS-232 port. The device list holds
// that one port; divisor codes become the exact bit rate they stand for; COMMAND rides on RTS or
// DTR through the modem-control calls, or, with command=none, nowhere (the drive side then finds
// command frames by their timing and checksum). FT_Write returns once the bytes have left the
// port, so COMMAND held from before the write until after it covers the whole frame.
// Trap: a port without modem lines fails FT_Open with one message naming command=none, unless
// that option is given; after the port vanished every call returns FT_IO_ERROR until it is closed.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/BitRate.h"
#include "platform/FtdiLibrary.h"

namespace platform {

// spec is "DEVICE[,KEY=VALUE...]": DEVICE a path (a bare name means /dev/NAME); the one key is
// command=modem (the default: COMMAND on RTS or DTR) or command=none. nullptr and a one-line
// message for a spec that cannot be used.
std::unique_ptr<TFtdiLibrary> CreateTtyLibrary(std::string_view spec, std::string& error);

namespace tty {

using platform::DivisorCodeBitRate;

// What the system knows of a port: USB serial number and product string, and the USB vendor and
// product IDs (vendor << 16 | product). Each text falls back to the device path (the serial
// number to the path a link leads to), the ID to 0.
struct TPortIdentity {
  std::string Serial;
  std::string Description;
  uint32_t Id = 0;
};
// sysRoot is where the kernel's device tree is mounted (tests point it at a tree of their own).
TPortIdentity DescribePort(const std::string& devicePath, const std::string& sysRoot = "/sys");

}  // namespace tty

}  // namespace platform
