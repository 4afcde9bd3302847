#pragma once
// What hangs on the serial side of an emulated FTDI channel: the virtual drive of sim/ (the
// channel's requests become its FT_* calls, so that its wire timing, COMMAND checks, frame
// checks and faults are the same as behind `--interface virtual`), a tty such as a
// pseudo-terminal's slave (opened raw, its bit rate set through termios2 whenever the chip's
// changes), or nothing at all.
// Trap: Receive waits in steps of whole milliseconds behind the virtual drive, the resolution of
// its read timeout and of the chip's latency timer.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/System.h"
#include "sim/VirtualInterface.h"

namespace fakeusb {

class TFarEnd {
 public:
  virtual ~TFarEnd() = default;

  // The channel's interface was claimed: the serial side is there from now on. False, and a
  // reason in Why, when it cannot be.
  virtual bool Start() = 0;
  virtual void Stop() = 0;
  // exact3MHz: the rate is 3 MHz divided by the divisor code; else it is the 12 MHz clock's.
  virtual void SetBitRate(double bitRate, uint32_t divisorCode, bool exact3MHz) = 0;
  virtual void SetLine(uint8_t dataBits, uint8_t stopBits, uint8_t parity) = 0;
  virtual void SetFlowControl(uint16_t mode, uint8_t xon, uint8_t xoff) = 0;
  // One modem line's new level (asserted or not), as the request set it.
  virtual void SetRts(bool asserted) = 0;
  virtual void SetDtr(bool asserted) = 0;
  virtual void SetBitMode(uint8_t mask, uint8_t mode) = 0;
  // Bytes that enter the chip's transmit FIFO now: they go out after what is there, back to
  // back at the bit rate. How many were taken.
  virtual size_t Send(const uint8_t* bytes, size_t n) = 0;
  // Appends what has arrived to into until it holds want bytes or until the time has come.
  virtual void Receive(std::vector<uint8_t>& into, size_t want, platform::TClockPoint until) = 0;
  // received: what came in and was not yet taken; toSend: what waits to go out.
  virtual void Purge(bool received, bool toSend) = 0;
  // The far end took the device off the bus (the virtual drive's unplug=).
  virtual bool Pulled() const { return false; }

  std::string Why;
};

// The virtual drive of `--interface virtual:OPTIONS`, as device 0 of its own virtual interface.
std::unique_ptr<TFarEnd> CreateVirtualFarEnd(std::unique_ptr<sim::TVirtualInterface> interface);
// A tty opened raw at path when the channel starts.
std::unique_ptr<TFarEnd> CreateTtyFarEnd(const std::string& path);
// An empty bus: what is sent is gone, nothing ever comes.
std::unique_ptr<TFarEnd> CreateSilentFarEnd();

}  // namespace fakeusb
