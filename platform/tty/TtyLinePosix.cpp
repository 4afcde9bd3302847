// Other POSIX systems: <termios.h> for the framing; on macOS IOSSIOSPEED sets any bit rate,
// elsewhere only the standard speeds are possible.
#ifndef __linux__

#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>

#include "platform/tty/TtyLine.h"

#ifdef __APPLE__
#include <IOKit/serial/ioss.h>
#endif

namespace platform::tty {

namespace {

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

#ifndef __APPLE__
// The standard speed constant of an exact rate, or B0 when there is none.
speed_t StandardSpeed(uint32_t bitRate) {
  struct TSpeed {
    uint32_t Rate;
    speed_t Code;
  };
  static const TSpeed Speeds[] = {{1200, B1200},   {2400, B2400},     {4800, B4800},
                                  {9600, B9600},   {19200, B19200},   {38400, B38400},
                                  {57600, B57600}, {115200, B115200}, {230400, B230400}};
  for (const TSpeed& speed : Speeds) {
    if (speed.Rate == bitRate) return speed.Code;
  }
  return B0;
}
#endif

}  // namespace

bool ParitySupported(char parity) {
#ifdef CMSPAR
  if (parity == 'M' || parity == 'S') return true;
#endif
  return parity == 'N' || parity == 'O' || parity == 'E';
}

int ApplyLineSettings(int fd, const TLineSettings& settings) {
  if (settings.BitRate == 0 || settings.DataBits < 5 || settings.DataBits > 8 ||
      !ParitySupported(settings.Parity)) {
    return EINVAL;
  }
  termios line{};
  if (tcgetattr(fd, &line) != 0) return errno;
  cfmakeraw(&line);
  line.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS);
  line.c_cflag |= SizeFlag(settings.DataBits) | CREAD | CLOCAL;
  if (settings.TwoStopBits) line.c_cflag |= CSTOPB;
  if (settings.Parity == 'O') line.c_cflag |= PARENB | PARODD;
  if (settings.Parity == 'E') line.c_cflag |= PARENB;
#ifdef CMSPAR
  if (settings.Parity == 'M') line.c_cflag |= PARENB | CMSPAR | PARODD;
  if (settings.Parity == 'S') line.c_cflag |= PARENB | CMSPAR;
#endif
  if (settings.RtsCts) line.c_cflag |= CRTSCTS;
  if (settings.XonXoff) {
    line.c_iflag |= IXON | IXOFF;
    line.c_cc[VSTART] = settings.Xon;
    line.c_cc[VSTOP] = settings.Xoff;
  }
  line.c_cc[VMIN] = 1;
  line.c_cc[VTIME] = 0;
#ifdef __APPLE__
  // tcsetattr needs a speed it knows; the exact rate follows through IOSSIOSPEED.
  cfsetspeed(&line, B19200);
  if (tcsetattr(fd, TCSANOW, &line) != 0) return errno;
  speed_t speed = settings.BitRate;
  if (ioctl(fd, IOSSIOSPEED, &speed) != 0) return errno;
#else
  const speed_t speed = StandardSpeed(settings.BitRate);
  if (speed == B0) return EINVAL;
  cfsetspeed(&line, speed);
  if (tcsetattr(fd, TCSANOW, &line) != 0) return errno;
#endif
  return 0;
}

int ReadLineBitRate(int fd, uint32_t& bitRate) {
  termios line{};
  if (tcgetattr(fd, &line) != 0) return errno;
  // On macOS the speed fields hold the rate itself; elsewhere a standard constant's value.
  bitRate = static_cast<uint32_t>(cfgetospeed(&line));
  return 0;
}

}  // namespace platform::tty

#endif  // !__linux__
