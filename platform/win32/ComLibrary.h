#pragma once
// The FTDI library interface over one serial port of Windows (com:PORT[,OPTIONS]): any
// USB-serial chip through its virtual COM port driver, or a real RS-232 port. The device list
// holds that one port; divisor codes become the exact bit rate they stand for (the driver takes
// any rate it can make); COMMAND rides on RTS or DTR through EscapeCommFunction, or, with
// command=none, nowhere (the drive side then finds command frames by their timing and
// checksum). FT_Write returns once the driver has sent the bytes, so COMMAND held from before the
// write until after it covers the whole frame.
// Trap: a port without modem lines fails FT_Open with one message naming command=none, unless
// that option is given; after the port vanished every call returns FT_IO_ERROR until it is closed.
#include <memory>
#include <string>
#include <string_view>

#include "platform/FtdiLibrary.h"

namespace platform {

// spec is "PORT[,KEY=VALUE...]": PORT a name such as COM3 (or a device path \\.\COM3); the one
// key is command=modem (the default: COMMAND on RTS or DTR) or command=none. nullptr and a
// one-line message for a spec that cannot be used.
std::unique_ptr<TFtdiLibrary> CreateComLibrary(std::string_view spec, std::string& error);

namespace com {

// The device path CreateFile opens for a port's name: COM3 becomes \\.\COM3 (the only form that
// reaches COM10 and above); a path given whole stays as it is.
std::string DevicePath(std::string_view port);

}  // namespace com

}  // namespace platform
