// Linux: termios2 with BOTHER carries any bit rate to the driver, which keeps the rate it can
// make and reports that back.
#ifdef __linux__

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "platform/tty/TtyLine.h"

namespace platform::tty {

namespace {

// The default stands for 8 alone, because ApplyLineSettings turns away sizes outside 5 to 8 before
// calling this.
tcflag_t SizeFlag(uint8_t dataBits) {
  switch (dataBits) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    default:
      return CS8;
  }
}

}  // namespace

bool ParitySupported(char parity) {
  return parity == 'N' || parity == 'O' || parity == 'E' || parity == 'M' || parity == 'S';
}

// Edits the port's current settings, so bits not named here survive; bad arguments return before
// the port is touched.
int ApplyLineSettings(int fd, const TLineSettings& settings) {
  if (settings.BitRate == 0 || settings.DataBits < 5 || settings.DataBits > 8 ||
      !ParitySupported(settings.Parity)) {
    return EINVAL;
  }
  termios2 line{};
  if (ioctl(fd, TCGETS2, &line) != 0) return errno;

  // Left on, ICRNL would turn a received 0x0D into 0x0A, and ISTRIP would cut 0x8D to 0x0D.
  line.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                         IUCLC | IXON | IXOFF | IXANY | INPCK | IMAXBEL);
  line.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  line.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
  // The size is a field of several bits: CS5 ORed over an old CS8 would still mean 8.
  line.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS);
  line.c_cflag |= SizeFlag(settings.DataBits) | CREAD | CLOCAL;
  if (settings.TwoStopBits) line.c_cflag |= CSTOPB;
  switch (settings.Parity) {
    case 'O':
      line.c_cflag |= PARENB | PARODD;
      break;
    case 'E':
      line.c_cflag |= PARENB;
      break;
    case 'M':
      // With CMSPAR the parity bit is constant: 1 with PARODD, 0 without.
      line.c_cflag |= PARENB | CMSPAR | PARODD;
      break;
    case 'S':
      line.c_cflag |= PARENB | CMSPAR;
      break;
    default:
      break;
  }
  if (settings.RtsCts) line.c_cflag |= CRTSCTS;
  if (settings.XonXoff) {
    line.c_iflag |= IXON | IXOFF;
    line.c_cc[VSTART] = settings.Xon;
    line.c_cc[VSTOP] = settings.Xoff;
  }
  // With VMIN 0 an empty queue could read as 0 bytes, which FT_Read takes for a hang-up.
  line.c_cc[VMIN] = 1;
  line.c_cc[VTIME] = 0;

  // The input speed code sits IBSHIFT bits above the output one; both must be cleared before
  // BOTHER goes in.
  line.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  line.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  line.c_ospeed = settings.BitRate;
  line.c_ispeed = settings.BitRate;
  if (ioctl(fd, TCSETS2, &line) != 0) return errno;
  return 0;
}

// SetBitRate compares this with its request: 18700 for 19200 is 2.6 percent off and passes.
int ReadLineBitRate(int fd, uint32_t& bitRate) {
  termios2 line{};
  if (ioctl(fd, TCGETS2, &line) != 0) return errno;
  bitRate = line.c_ospeed;
  return 0;
}

}  // namespace platform::tty

#endif  // __linux__
