#include "tests/fakeusb/FarEnd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>

#include "platform/tty/TtyLine.h"

namespace fakeusb {

using platform::FT_OK;
using platform::TClockPoint;

namespace {

TClockPoint After(TClockPoint t, double seconds) {
  return t +
         std::chrono::duration_cast<TClockPoint::duration>(std::chrono::duration<double>(seconds));
}

// Device 0 of a virtual interface of its own: the channel's requests become its FT_* calls.
class TVirtualFarEnd final : public TFarEnd {
 public:
  explicit TVirtualFarEnd(std::unique_ptr<sim::TVirtualInterface> interface)
      : Interface(std::move(interface)) {}
  ~TVirtualFarEnd() override { TVirtualFarEnd::Stop(); }
  TVirtualFarEnd(const TVirtualFarEnd&) = delete;
  TVirtualFarEnd& operator=(const TVirtualFarEnd&) = delete;

  bool Start() override {
    if (Handle != nullptr) return true;
    const platform::FT_STATUS status = Interface->FT_Open(0, &Handle);
    if (status != FT_OK) {
      Handle = nullptr;
      Why = "the virtual drive's interface does not open (status " + std::to_string(status) + ")";
      return false;
    }
    Gone = false;
    ReadTimeout = 0;
    return true;
  }

  void Stop() override {
    if (Handle != nullptr) Interface->FT_Close(Handle);
    Handle = nullptr;
  }

  void SetBitRate(double bitRate, uint32_t divisorCode, bool exact3MHz) override {
    if (!Open()) return;
    // The virtual interface divides 3 MHz; a rate of the 12 MHz clock goes as its nearest.
    Check(exact3MHz
              ? Interface->FT_SetDivisor(Handle, divisorCode)
              : Interface->FT_SetBaudRate(Handle, static_cast<uint32_t>(std::lround(bitRate))));
  }

  void SetLine(uint8_t dataBits, uint8_t stopBits, uint8_t parity) override {
    if (!Open()) return;
    // One and a half stop bits are nearer two than one on the wire.
    Check(Interface->FT_SetDataCharacteristics(
        Handle, dataBits, stopBits == 0 ? platform::FT_STOP_BITS_1 : 2, parity));
  }

  void SetFlowControl(uint16_t mode, uint8_t xon, uint8_t xoff) override {
    if (Open()) Check(Interface->FT_SetFlowControl(Handle, mode, xon, xoff));
  }

  void SetRts(bool asserted) override {
    if (!Open()) return;
    Check(asserted ? Interface->FT_SetRts(Handle) : Interface->FT_ClrRts(Handle));
    // A command frame for the sector of unplug= pulls the interface right here.
    if (!Interface->Line(0).Opened) Gone = true;
  }

  void SetDtr(bool asserted) override {
    if (!Open()) return;
    Check(asserted ? Interface->FT_SetDtr(Handle) : Interface->FT_ClrDtr(Handle));
    if (!Interface->Line(0).Opened) Gone = true;
  }

  void SetBitMode(uint8_t mask, uint8_t mode) override {
    // The virtual interface knows the modes that keep its line a UART, and bit-bang.
    if (Open() && (mode == 0x00 || mode == 0x01 || mode == 0x04 || mode == 0x20)) {
      Check(Interface->FT_SetBitMode(Handle, mask, mode));
    }
  }

  size_t Send(const uint8_t* bytes, size_t n) override {
    if (!Open() || n == 0) return 0;
    uint32_t sent = 0;
    Check(Interface->FT_Write(Handle, bytes, static_cast<uint32_t>(n), &sent));
    return sent;
  }

  void Receive(std::vector<uint8_t>& into, size_t want, TClockPoint until) override {
    if (!Open() || into.size() >= want) {
      platform::SleepUntil(until);
      return;
    }
    const double ms = std::chrono::duration<double, std::milli>(until - platform::Now()).count();
    SetTimeouts(ms <= 1 ? 1 : ms >= 60000 ? 60000 : static_cast<uint32_t>(std::ceil(ms)));
    Buffer.resize(want - into.size());
    uint32_t got = 0;
    Check(Interface->FT_Read(Handle, Buffer.data(), static_cast<uint32_t>(Buffer.size()), &got));
    into.insert(into.end(), Buffer.begin(), Buffer.begin() + got);
  }

  void Purge(bool received, bool toSend) override {
    const uint32_t mask =
        (received ? platform::FT_PURGE_RX : 0) | (toSend ? platform::FT_PURGE_TX : 0);
    if (Open() && mask != 0) Check(Interface->FT_Purge(Handle, mask));
  }

  bool Pulled() const override { return Gone; }

 private:
  bool Open() const { return Handle != nullptr && !Gone; }

  void Check(platform::FT_STATUS status) {
    // The virtual interface fails every call on a handle it has pulled out.
    if (status == platform::FT_IO_ERROR) Gone = true;
  }

  // The read timeout, set only when it changes: every setting is a line in the drive's trace.
  void SetTimeouts(uint32_t readMs) {
    if (readMs == ReadTimeout) return;
    // No write timeout: the chip's FIFO is never fuller than the interface buffers.
    Check(Interface->FT_SetTimeouts(Handle, readMs, 0));
    ReadTimeout = readMs;
  }

  std::unique_ptr<sim::TVirtualInterface> Interface;
  platform::FT_HANDLE Handle = nullptr;
  bool Gone = false;
  uint32_t ReadTimeout = 0;
  std::vector<uint8_t> Buffer;
};

// A tty, raw, at the chip's bit rate. The bytes sent leave at their wire times; the bytes
// received are there as the tty hands them over.
class TTtyFarEnd final : public TFarEnd {
 public:
  explicit TTtyFarEnd(std::string path) : Path(std::move(path)) {}
  ~TTtyFarEnd() override { TTtyFarEnd::Stop(); }
  TTtyFarEnd(const TTtyFarEnd&) = delete;
  TTtyFarEnd& operator=(const TTtyFarEnd&) = delete;

  bool Start() override {
    if (Fd >= 0) return true;
    Fd = ::open(Path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (Fd < 0) {
      Why = Path + ": " + std::strerror(errno);
      return false;
    }
    if (const int error = platform::tty::ApplyLineSettings(Fd, Settings); error != 0) {
      Why = Path + ": " + std::strerror(error);
      ::close(Fd);
      Fd = -1;
      return false;
    }
    TxFree = platform::Now();
    return true;
  }

  void Stop() override {
    if (Fd >= 0) ::close(Fd);
    Fd = -1;
    Out.clear();
    In.clear();
  }

  void SetBitRate(double bitRate, uint32_t /*divisorCode*/, bool /*exact3MHz*/) override {
    Settings.BitRate = static_cast<uint32_t>(std::max(1L, std::lround(bitRate)));
    BitRate = bitRate;
    Apply();
  }

  void SetLine(uint8_t dataBits, uint8_t stopBits, uint8_t parity) override {
    static constexpr char kParities[] = {'N', 'O', 'E', 'M', 'S'};
    Settings.DataBits = dataBits;
    Settings.TwoStopBits = stopBits != 0;
    Settings.Parity = kParities[std::min<uint8_t>(parity, 4)];
    Bits = 1.0 + dataBits + (parity != 0 ? 1 : 0) + (stopBits == 0 ? 1 : stopBits == 1 ? 1.5 : 2);
    Apply();
  }

  void SetFlowControl(uint16_t mode, uint8_t xon, uint8_t xoff) override {
    Settings.RtsCts = mode == 0x0100;
    Settings.XonXoff = mode == 0x0400;
    Settings.Xon = xon;
    Settings.Xoff = xoff;
    Apply();
  }

  // A pseudo-terminal has no modem lines; a real port gets them.
  void SetRts(bool asserted) override { Modem(TIOCM_RTS, asserted); }
  void SetDtr(bool asserted) override { Modem(TIOCM_DTR, asserted); }
  void SetBitMode(uint8_t /*mask*/, uint8_t /*mode*/) override {}

  size_t Send(const uint8_t* bytes, size_t n) override {
    const TClockPoint now = platform::Now();
    if (TxFree < now) TxFree = now;
    for (size_t i = 0; i < n; ++i) {
      Out.push_back({bytes[i], TxFree});
      TxFree = After(TxFree, ByteTime());
    }
    Pump();
    return n;
  }

  void Receive(std::vector<uint8_t>& into, size_t want, TClockPoint until) override {
    for (;;) {
      Pump();
      Take();
      const TClockPoint now = platform::Now();
      while (into.size() < want && !In.empty() && In.front().At <= now) {
        into.push_back(In.front().Value);
        In.pop_front();
      }
      if (into.size() >= want || now >= until) return;
      if (Fd < 0) {
        platform::SleepUntil(until);
        return;
      }
      TClockPoint next = until;
      if (!Out.empty()) next = std::min(next, Out.front().At);
      if (!In.empty()) next = std::min(next, In.front().At);
      const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(next - now);
      const timespec span{static_cast<time_t>(wait.count() / 1000000000),
                          static_cast<long>(wait.count() % 1000000000)};
      pollfd poller{Fd, POLLIN, 0};
      ::ppoll(&poller, 1, &span, nullptr);
    }
  }

  void Purge(bool received, bool toSend) override {
    if (received) {
      Take();
      In.clear();
    }
    if (toSend) {
      Out.clear();
      TxFree = platform::Now();
    }
  }

 private:
  struct TByte {
    uint8_t Value;
    TClockPoint At;  // leaves on the wire, or has arrived whole
  };

  double ByteTime() const { return Bits / BitRate; }

  void Apply() {
    if (Fd >= 0) platform::tty::ApplyLineSettings(Fd, Settings);
  }

  void Modem(int line, bool asserted) {
    if (Fd >= 0) ::ioctl(Fd, asserted ? TIOCMBIS : TIOCMBIC, &line);
  }

  // The bytes whose time on the wire has come go to the tty.
  void Pump() {
    const TClockPoint now = platform::Now();
    uint8_t chunk[256];
    size_t n = 0;
    while (n < sizeof chunk && n < Out.size() && Out[n].At <= now) {
      chunk[n] = Out[n].Value;
      ++n;
    }
    if (n == 0 || Fd < 0) return;
    const ssize_t put = ::write(Fd, chunk, n);
    if (put > 0) {
      Out.erase(Out.begin(), Out.begin() + put);
    } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
      Out.erase(Out.begin(), Out.begin() + static_cast<ptrdiff_t>(n));  // nobody to take them
    }
  }

  // What the tty has: its other side, or the port's own line, set the pace it came at.
  void Take() {
    if (Fd < 0) return;
    uint8_t chunk[256];
    for (;;) {
      const ssize_t got = ::read(Fd, chunk, sizeof chunk);
      if (got <= 0) return;
      const TClockPoint now = platform::Now();
      for (ssize_t i = 0; i < got; ++i) In.push_back({chunk[i], now});
    }
  }

  std::string Path;
  int Fd = -1;
  platform::tty::TLineSettings Settings;
  double BitRate = 9600;
  double Bits = 10;
  std::deque<TByte> Out;
  std::deque<TByte> In;
  TClockPoint TxFree;
};

class TSilentFarEnd final : public TFarEnd {
 public:
  bool Start() override { return true; }
  void Stop() override {}
  void SetBitRate(double /*bitRate*/, uint32_t /*divisorCode*/, bool /*exact3MHz*/) override {}
  void SetLine(uint8_t /*dataBits*/, uint8_t /*stopBits*/, uint8_t /*parity*/) override {}
  void SetFlowControl(uint16_t /*mode*/, uint8_t /*xon*/, uint8_t /*xoff*/) override {}
  void SetRts(bool /*asserted*/) override {}
  void SetDtr(bool /*asserted*/) override {}
  void SetBitMode(uint8_t /*mask*/, uint8_t /*mode*/) override {}
  size_t Send(const uint8_t* /*bytes*/, size_t n) override { return n; }
  void Receive(std::vector<uint8_t>& /*into*/, size_t /*want*/, TClockPoint until) override {
    platform::SleepUntil(until);
  }
  void Purge(bool /*received*/, bool /*toSend*/) override {}
};

}  // namespace

std::unique_ptr<TFarEnd> CreateVirtualFarEnd(std::unique_ptr<sim::TVirtualInterface> interface) {
  return std::make_unique<TVirtualFarEnd>(std::move(interface));
}

std::unique_ptr<TFarEnd> CreateTtyFarEnd(const std::string& path) {
  return std::make_unique<TTtyFarEnd>(path);
}

std::unique_ptr<TFarEnd> CreateSilentFarEnd() { return std::make_unique<TSilentFarEnd>(); }

}  // namespace fakeusb
