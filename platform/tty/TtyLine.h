#pragma once
// The line settings of a serial port, applied whole: raw 8N1-style framing without echo or
// line editing, any bit rate the driver can make (not only the standard speeds), and the
// optional flow control. Returns 0 or the errno of the failed call.
// Trap: on Linux this talks termios2 (TCGETS2/TCSETS2), which the libc's <termios.h> must never
// meet in the same translation unit; nothing here includes it.
#include <cstdint>

namespace platform::tty {

struct TLineSettings {
  uint32_t BitRate = 19200;  // bit/s, any value
  uint8_t DataBits = 8;      // 5 to 8
  bool TwoStopBits = false;
  char Parity = 'N';  // 'N', 'O', 'E', 'M' (mark), 'S' (space)
  bool RtsCts = false;
  bool XonXoff = false;
  uint8_t Xon = 0x11;
  uint8_t Xoff = 0x13;
};

// False when the platform's termios cannot express the parity (mark and space need CMSPAR).
bool ParitySupported(char parity);

// Applies every setting; 0 or errno. EINVAL when the driver refuses the bit rate.
int ApplyLineSettings(int fd, const TLineSettings& settings);

// The output bit rate the port runs at now, as the driver reports it; 0 or errno.
int ReadLineBitRate(int fd, uint32_t& bitRate);

}  // namespace platform::tty
