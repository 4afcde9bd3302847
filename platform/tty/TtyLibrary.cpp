#include "platform/tty/TtyLibrary.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/PortOptions.h"
#include "platform/tty/TtyLine.h"

#ifdef __linux__
#include <linux/serial.h>
#endif

namespace platform {

namespace tty {

namespace {

namespace fs = std::filesystem;

// The first line of a small sysfs attribute, or empty.
std::string ReadAttribute(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
    line.pop_back();
  return line;
}

uint32_t HexAttribute(const fs::path& file) {
  const std::string text = ReadAttribute(file);
  if (text.empty() || text.size() > 4) return 0;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 16);
  return end != nullptr && *end == '\0' ? static_cast<uint32_t>(value) : 0;
}

}  // namespace

TPortIdentity DescribePort(const std::string& devicePath, const std::string& sysRoot) {
  TPortIdentity identity{devicePath, devicePath, 0};
#ifdef __linux__
  std::error_code ec;
  // /dev/serial/by-id/... and other links name the tty only through their target.
  fs::path device = fs::canonical(devicePath, ec);
  if (ec) device = devicePath;
  // The serial number's 16 characters hold /dev/ttyUSB0 but not a /dev/serial/by-id/... link.
  identity.Serial = device.string();
  const fs::path root(sysRoot);
  fs::path node = fs::canonical(root / "class" / "tty" / device.filename() / "device", ec);
  if (ec) return identity;
  const fs::path devices = fs::canonical(root / "devices", ec);
  if (ec) return identity;
  // The USB device is a few levels above the tty: its interface (usb-serial drivers put one more
  // level in between). Stop at the top of the device tree.
  const std::string top = devices.string() + "/";
  for (int level = 0; level < 4 && node.string().rfind(top, 0) == 0; ++level) {
    if (fs::exists(node / "idVendor", ec)) {
      const std::string serial = ReadAttribute(node / "serial");
      const std::string product = ReadAttribute(node / "product");
      if (!serial.empty()) identity.Serial = serial;
      if (!product.empty()) identity.Description = product;
      identity.Id = HexAttribute(node / "idVendor") << 16 | HexAttribute(node / "idProduct");
      break;
    }
    node = node.parent_path();
  }
#else
  (void)sysRoot;
#endif
  return identity;
}

}  // namespace tty

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kFlowRtsCts = 0x0100;
constexpr uint16_t kFlowDtrDsr = 0x0200;
constexpr uint16_t kFlowXonXoff = 0x0400;

// The vendor's device type for a chip it does not know.
constexpr uint32_t kDeviceUnknown = 3;
constexpr uint32_t kFlagOpened = 1;

// A port that is no longer there: unplugged, or the far end of a pseudo-terminal closed.
bool VanishedErrno(int error) { return error == EIO || error == ENODEV || error == ENXIO; }

FT_STATUS CallStatus(int error) {
  switch (error) {
    case EBADF:
      return FT_INVALID_HANDLE;
    case EINVAL:
      return FT_INVALID_PARAMETER;
    case ENOMEM:
      return FT_INSUFFICIENT_RESOURCES;
    default:
      return FT_IO_ERROR;
  }
}

FT_STATUS OpenStatus(int error) {
  switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOTDIR:
      return FT_DEVICE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EBUSY:
    case EROFS:
      return FT_DEVICE_NOT_OPENED;
    case ENOMEM:
    case EMFILE:
    case ENFILE:
      return FT_INSUFFICIENT_RESOURCES;
    default:
      return FT_IO_ERROR;
  }
}

// The group that owns a path, for the permission hint; empty when unknown.
std::string GroupOf(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return {};
  std::vector<char> buffer(4096);
  group entry{};
  group* found = nullptr;
  if (getgrgid_r(info.st_gid, &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr)
    return {};
  return found->gr_name;
}

std::string OpenFailureText(const std::string& path, int error) {
  std::string text = "Cannot open the port " + path + ": " + std::strerror(error);
  if (error == EACCES || error == EPERM) {
    const std::string groupName = GroupOf(path);
    // A port of the group root is given to users by a udev rule, not by a group.
    text += groupName.empty() || groupName == "root"
                ? " (the user needs the right to read and write it: a udev rule can give it)"
                : " (add the user to the group " + groupName + ")";
  } else if (error == EBUSY) {
    text += " (another program has it open)";
  }
  return text;
}

int RemainingMs(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up: a wait never ends before the deadline.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

struct TPort {
  int Fd = -1;
  uintptr_t Id = 0;
  bool Gone = false;
  uint32_t ReadTimeoutMs = 0;  // 0: no limit
  uint32_t WriteTimeoutMs = 0;
  tty::TLineSettings Line;
};

class TTtyLibrary final : public TFtdiLibrary {
 public:
  TTtyLibrary(std::string path, bool modemLines) : Path(std::move(path)), ModemLines(modemLines) {}
  ~TTtyLibrary() override {
    if (Port.Fd >= 0) FT_Close(HandleOf(Port.Id));
  }
  TTtyLibrary(const TTtyLibrary&) = delete;
  TTtyLibrary& operator=(const TTtyLibrary&) = delete;

  std::string TakeErrorText() override { return std::exchange(ErrorText, std::string()); }

  FT_STATUS FT_ListDevices(void* arg1, void* /*arg2*/, uint32_t flags) override {
    if (flags != FT_LIST_NUMBER_ONLY || arg1 == nullptr) return FT_INVALID_PARAMETER;
    *static_cast<uint32_t*>(arg1) = 1;
    return FT_OK;
  }

  FT_STATUS FT_CreateDeviceInfoList(uint32_t* numDevices) override {
    if (numDevices == nullptr) return FT_INVALID_PARAMETER;
    Identity = tty::DescribePort(Path);
    *numDevices = 1;
    return FT_OK;
  }

  FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, uint32_t* numDevices) override {
    if (list == nullptr || numDevices == nullptr) return FT_INVALID_PARAMETER;
    if (*numDevices == 0) return FT_OK;
    FT_DEVICE_LIST_INFO_NODE node{};
    node.Flags = Port.Fd >= 0 ? kFlagOpened : 0;
    node.Type = kDeviceUnknown;
    node.ID = Identity.Id;
    CopyText(node.SerialNumber, sizeof node.SerialNumber, Identity.Serial);
    CopyText(node.Description, sizeof node.Description, Identity.Description);
    node.ftHandle = Port.Fd >= 0 ? HandleOf(Port.Id) : nullptr;
    list[0] = node;
    *numDevices = 1;
    return FT_OK;
  }

  FT_STATUS FT_Open(int deviceNumber, FT_HANDLE* handle) override {
    if (handle == nullptr) return FT_INVALID_PARAMETER;
    if (deviceNumber != 0) return FT_DEVICE_NOT_FOUND;
    if (Port.Fd >= 0) return FT_DEVICE_NOT_OPENED;
    // Non-blocking: a port whose carrier line is low must not hold the open.
    const int fd = ::open(Path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      ErrorText = OpenFailureText(Path, error);
      return OpenStatus(error);
    }
    TPort port;
    port.Fd = fd;
    if (!isatty(fd)) {
      ::close(fd);
      ErrorText = "The port " + Path + " is not a serial port";
      return FT_DEVICE_NOT_OPENED;
    }
    // Another program opening the port while we drive the bus would steal the drive's answers.
    (void)ioctl(fd, TIOCEXCL);
    if (const int error = tty::ApplyLineSettings(fd, port.Line); error != 0) {
      ::close(fd);
      ErrorText = "Cannot set up the port " + Path + ": " + std::strerror(error);
      return OpenStatus(error);
    }
    RequestLowLatency(fd);
    // Opening a tty raises RTS and DTR; both start cleared, in one call.
    int lines = TIOCM_RTS | TIOCM_DTR;
    if (ioctl(fd, TIOCMBIC, &lines) != 0 && ModemLines) {
      const int error = errno;
      ::close(fd);
      if (error == ENOTTY || error == EINVAL) {
        ErrorText = "The port " + Path + " has no modem lines; use --interface tty:" + Path +
                    ",command=none";
        return FT_DEVICE_NOT_OPENED;
      }
      ErrorText = "Cannot clear the modem lines of " + Path + ": " + std::strerror(error);
      return CallStatus(error);
    }
    (void)tcflush(fd, TCIOFLUSH);
    port.Id = NextId++;
    Port = port;
    *handle = HandleOf(Port.Id);
    return FT_OK;
  }

  FT_STATUS FT_Close(FT_HANDLE handle) override {
    if (!Valid(handle)) return FT_INVALID_HANDLE;
    const int fd = Port.Fd;
    Port = TPort{};
    // The exclusive flag outlives our descriptor while anyone else holds the tty open.
    (void)ioctl(fd, TIOCNXCL);
    return ::close(fd) == 0 || errno == EINTR || errno == EIO ? FT_OK : FT_IO_ERROR;
  }

  FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, uint32_t bytesToRead,
                    uint32_t* bytesReturned) override {
    if (bytesReturned != nullptr) *bytesReturned = 0;
    if (!Valid(handle)) return FT_INVALID_HANDLE;
    if (buffer == nullptr || bytesReturned == nullptr) return FT_INVALID_PARAMETER;
    if (Port.Gone) return FT_IO_ERROR;
    auto* bytes = static_cast<uint8_t*>(buffer);
    const bool timed = Port.ReadTimeoutMs != 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(Port.ReadTimeoutMs);
    uint32_t received = 0;
    FT_STATUS status = FT_OK;
    while (received < bytesToRead) {
      const ssize_t got = ::read(Port.Fd, bytes + received, bytesToRead - received);
      if (got > 0) {
        received += static_cast<uint32_t>(got);
        continue;
      }
      if (got == 0) {
        // End of file on a tty: it was hung up.
        status = Vanished();
        break;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        status = Failed(errno);
        break;
      }
      const int waitMs = timed ? RemainingMs(deadline) : -1;
      if (timed && waitMs == 0) break;
      pollfd poller{Port.Fd, POLLIN, 0};
      const int ready = ::poll(&poller, 1, waitMs);
      if (ready < 0 && errno != EINTR) {
        status = Failed(errno);
        break;
      }
      if (ready > 0 && (poller.revents & POLLIN) == 0 &&
          (poller.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        status = Vanished();
        break;
      }
    }
    *bytesReturned = received;
    return status;
  }

  FT_STATUS FT_Write(FT_HANDLE handle, const void* buffer, uint32_t bytesToWrite,
                     uint32_t* bytesWritten) override {
    if (bytesWritten != nullptr) *bytesWritten = 0;
    if (!Valid(handle)) return FT_INVALID_HANDLE;
    if (buffer == nullptr || bytesWritten == nullptr) return FT_INVALID_PARAMETER;
    if (Port.Gone) return FT_IO_ERROR;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    const bool timed = Port.WriteTimeoutMs != 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(Port.WriteTimeoutMs);
    uint32_t sent = 0;
    FT_STATUS status = FT_OK;
    while (sent < bytesToWrite) {
      const ssize_t put = ::write(Port.Fd, bytes + sent, bytesToWrite - sent);
      if (put > 0) {
        sent += static_cast<uint32_t>(put);
        continue;
      }
      if (put < 0 && errno == EINTR) continue;
      if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        status = Failed(errno);
        break;
      }
      const int waitMs = timed ? RemainingMs(deadline) : -1;
      if (timed && waitMs == 0) break;
      pollfd poller{Port.Fd, POLLOUT, 0};
      const int ready = ::poll(&poller, 1, waitMs);
      if (ready < 0 && errno != EINTR) {
        status = Failed(errno);
        break;
      }
      if (ready > 0 && (poller.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        status = Vanished();
        break;
      }
    }
    // The caller releases COMMAND after the write: the frame must be on the wire by then, not
    // in the driver's or the chip's queue.
    if (status == FT_OK && sent != 0) {
      while (tcdrain(Port.Fd) != 0) {
        if (errno == EINTR) continue;
        status = Failed(errno);
        break;
      }
    }
    *bytesWritten = sent;
    return status;
  }

  FT_STATUS FT_SetBaudRate(FT_HANDLE handle, uint32_t baudRate) override {
    if (!Valid(handle)) return FT_INVALID_HANDLE;
    if (baudRate == 0) return FT_INVALID_BAUD_RATE;
    return SetBitRate(baudRate);
  }

  FT_STATUS FT_SetDivisor(FT_HANDLE handle, uint32_t divisorCode) override {
    if (!Valid(handle)) return FT_INVALID_HANDLE;
    return SetBitRate(tty::DivisorCodeBitRate(divisorCode));
  }

  FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, uint8_t wordLength, uint8_t stopBits,
                                      uint8_t parity) override {
    if (!Valid(handle)) return FT_INVALID_HANDLE;
    // Parity codes 0 to 4: none, odd, even, mark, space; stop bits 0: one, 2: two (1: one and a
    // half, which termios cannot make).
    static constexpr char kParities[] = {'N', 'O', 'E', 'M', 'S'};
    if (wordLength < 5 || wordLength > 8 || (stopBits != 0 && stopBits != 2) || parity > 4 ||
        !tty::ParitySupported(kParities[parity])) {
      return FT_INVALID_PARAMETER;
    }
    tty::TLineSettings line = Port.Line;
    line.DataBits = wordLength;
    line.TwoStopBits = stopBits == 2;
    line.Parity = kParities[parity];
    return Apply(line);
  }

  FT_STATUS FT_SetFlowControl(FT_HANDLE handle, uint16_t flowControl, uint8_t xon,
                              uint8_t xoff) override {
    if (!Valid(handle)) return FT_INVALID_HANDLE;
    // termios has no DSR/DTR handshake.
    if (flowControl != 0 && flowControl != kFlowRtsCts && flowControl != kFlowXonXoff) {
      return flowControl == kFlowDtrDsr ? FT_NOT_SUPPORTED : FT_INVALID_PARAMETER;
    }
    tty::TLineSettings line = Port.Line;
    line.RtsCts = flowControl == kFlowRtsCts;
    line.XonXoff = flowControl == kFlowXonXoff;
    line.Xon = xon;
    line.Xoff = xoff;
    return Apply(line);
  }

  FT_STATUS FT_SetRts(FT_HANDLE handle) override { return ModemLine(handle, TIOCMBIS, TIOCM_RTS); }
  FT_STATUS FT_ClrRts(FT_HANDLE handle) override { return ModemLine(handle, TIOCMBIC, TIOCM_RTS); }
  FT_STATUS FT_SetDtr(FT_HANDLE handle) override { return ModemLine(handle, TIOCMBIS, TIOCM_DTR); }
  FT_STATUS FT_ClrDtr(FT_HANDLE handle) override { return ModemLine(handle, TIOCMBIC, TIOCM_DTR); }

  FT_STATUS FT_Purge(FT_HANDLE handle, uint32_t mask) override {
    if (!Valid(handle)) return FT_INVALID_HANDLE;
    if (Port.Gone) return FT_IO_ERROR;
    const bool rx = (mask & FT_PURGE_RX) != 0;
    const bool tx = (mask & FT_PURGE_TX) != 0;
    if (!rx && !tx) return FT_OK;
    const int queue = rx && tx ? TCIOFLUSH : rx ? TCIFLUSH : TCOFLUSH;
    return tcflush(Port.Fd, queue) == 0 ? FT_OK : Failed(errno);
  }

  FT_STATUS FT_SetTimeouts(FT_HANDLE handle, uint32_t readTimeout, uint32_t writeTimeout) override {
    if (!Valid(handle)) return FT_INVALID_HANDLE;
    Port.ReadTimeoutMs = readTimeout;
    Port.WriteTimeoutMs = writeTimeout;
    return FT_OK;
  }

  // A plain port has no CBUS pins to set.
  FT_STATUS FT_SetBitMode(FT_HANDLE handle, uint8_t /*mask*/, uint8_t /*mode*/) override {
    return Valid(handle) ? FT_OK : FT_INVALID_HANDLE;
  }

 private:
  // Handles are numbers, so that a stale one never matches a later open.
  static FT_HANDLE HandleOf(uintptr_t id) {
    return reinterpret_cast<FT_HANDLE>(id);  // NOLINT(performance-no-int-to-ptr)
  }

  static void CopyText(char* member, std::size_t size, const std::string& text) {
    // The member needs no NUL when the text fills it (readers stop at its end).
    std::memset(member, 0, size);
    std::copy_n(text.begin(), std::min(size, text.size()), member);
  }

  static void RequestLowLatency(int fd) {
#ifdef __linux__
    // Without it a USB-serial driver holds received bytes for up to 16 ms; refused without
    // root by some drivers, which is fine.
    serial_struct serial{};
    if (ioctl(fd, TIOCGSERIAL, &serial) == 0 && (serial.flags & ASYNC_LOW_LATENCY) == 0) {
      serial.flags |= ASYNC_LOW_LATENCY;
      (void)ioctl(fd, TIOCSSERIAL, &serial);
    }
#else
    (void)fd;
#endif
  }

  bool Valid(FT_HANDLE handle) const {
    return Port.Fd >= 0 && handle != nullptr && handle == HandleOf(Port.Id);
  }

  FT_STATUS Vanished() {
    Port.Gone = true;
    return FT_IO_ERROR;
  }

  FT_STATUS Failed(int error) {
    if (VanishedErrno(error)) return Vanished();
    return CallStatus(error);
  }

  FT_STATUS Apply(const tty::TLineSettings& line) {
    if (Port.Gone) return FT_IO_ERROR;
    if (const int error = tty::ApplyLineSettings(Port.Fd, line); error != 0) {
      return error == EINVAL ? FT_INVALID_PARAMETER : Failed(error);
    }
    Port.Line = line;
    return FT_OK;
  }

  FT_STATUS SetBitRate(uint32_t bitRate) {
    if (Port.Gone) return FT_IO_ERROR;
    tty::TLineSettings line = Port.Line;
    line.BitRate = bitRate;
    if (const int error = tty::ApplyLineSettings(Port.Fd, line); error != 0) {
      return error == EINVAL ? FT_INVALID_BAUD_RATE : Failed(error);
    }
    Port.Line = line;
    // A driver that cannot make the rate may fall back to another one silently; further off
    // than a UART tolerates, the drive would never understand us.
    uint32_t actual = 0;
    if (tty::ReadLineBitRate(Port.Fd, actual) == 0 && actual != 0) {
      const double offBy = std::abs(static_cast<double>(actual) - bitRate) / bitRate;
      if (offBy > 0.03) return FT_INVALID_BAUD_RATE;
    }
    return FT_OK;
  }

  FT_STATUS ModemLine(FT_HANDLE handle, unsigned long request, int line) {
    if (!Valid(handle)) return FT_INVALID_HANDLE;
    if (Port.Gone) return FT_IO_ERROR;
    if (!ModemLines) return FT_OK;
    return ioctl(Port.Fd, request, &line) == 0 ? FT_OK : Failed(errno);
  }

  std::string Path;
  bool ModemLines;
  // Why the last open failed, in words the user can act on; the FTDI layer reports it in place
  // of the bare status.
  std::string ErrorText;
  tty::TPortIdentity Identity;
  TPort Port;
  uintptr_t NextId = 1;
};

}  // namespace

std::unique_ptr<TFtdiLibrary> CreateTtyLibrary(std::string_view spec, std::string& error) {
  TPortOptions parsed;
  if (!ParsePortOptions(spec, "tty", "tty: needs a device, as in tty:/dev/ttyUSB0", parsed,
                        error)) {
    return nullptr;
  }
  std::string path = std::move(parsed.Port);
  if (path.find('/') == std::string::npos) path = "/dev/" + path;
  return std::make_unique<TTtyLibrary>(std::move(path), parsed.ModemLines);
}

}  // namespace platform
