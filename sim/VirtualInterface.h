#pragma once
// TVirtualInterface: FTDI interfaces in software. Entry 0 of its device list carries the virtual
// drive D1 on its SIO bus (the other entries have an empty bus); the calls return the statuses
// of the real library (FT_DEVICE_NOT_FOUND, FT_INVALID_HANDLE, ...), and FT_Read returns after n
// bytes or at the read timeout, FT_OK either way.
// Trap: FT_Write returns at once while the bytes still take 10 bit times each on the wire; the
// drive takes a command frame only if COMMAND went active before its first byte and stays active
// until its last byte has left the wire (5 x 10 bits, about 2.65 ms at POKEY divisor 40).
//
// A write beyond the 256 bytes the interface buffers waits for the wire, at most for the write
// timeout, then returns FT_OK with the count that fitted. A read with no read timeout (0) waits
// only for bytes already on their way: nothing else can come while the program is in the call.
// The trace's calls may come from any thread; everything else from the program's one thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FtdiLibrary.h"
#include "sim/HostileDrive.h"
#include "sim/Trace.h"
#include "sio/Protocol.h"

namespace sim {

// The state of one device of the list, for tests.
struct TLineState {
  bool Opened = false;
  double BitRate = 0;  // bit/s the interface runs at (from the baud rate or the divisor code)
  uint8_t WordLength = 8;
  uint8_t StopBits = 0;
  uint8_t Parity = 0;
  uint16_t FlowControl = 0;
  bool Rts = false;  // asserted (FT_SetRts)
  bool Dtr = false;
  bool CommandActive = false;
  uint32_t ReadTimeout = 0;  // ms; 0 waits without limit for bytes that are on their way
  uint32_t WriteTimeout = 0;
  uint8_t BitMask = 0;
  uint8_t BitMode = 0;
};

class TVirtualInterface final : public platform::TFtdiLibrary {
 public:
  struct TImpl;
  explicit TVirtualInterface(std::unique_ptr<TImpl> impl);
  ~TVirtualInterface() override;
  TVirtualInterface(const TVirtualInterface&) = delete;
  TVirtualInterface& operator=(const TVirtualInterface&) = delete;

  platform::FT_STATUS FT_ListDevices(void* arg1, void* arg2, uint32_t flags) override;
  platform::FT_STATUS FT_Open(int deviceNumber, platform::FT_HANDLE* handle) override;
  platform::FT_STATUS FT_Close(platform::FT_HANDLE handle) override;
  platform::FT_STATUS FT_Read(platform::FT_HANDLE handle, void* buffer, uint32_t bytesToRead,
                              uint32_t* bytesReturned) override;
  platform::FT_STATUS FT_Write(platform::FT_HANDLE handle, const void* buffer,
                               uint32_t bytesToWrite, uint32_t* bytesWritten) override;
  platform::FT_STATUS FT_SetBaudRate(platform::FT_HANDLE handle, uint32_t baudRate) override;
  platform::FT_STATUS FT_SetDivisor(platform::FT_HANDLE handle, uint32_t divisorCode) override;
  platform::FT_STATUS FT_SetDataCharacteristics(platform::FT_HANDLE handle, uint8_t wordLength,
                                                uint8_t stopBits, uint8_t parity) override;
  platform::FT_STATUS FT_SetFlowControl(platform::FT_HANDLE handle, uint16_t flowControl,
                                        uint8_t xon, uint8_t xoff) override;
  platform::FT_STATUS FT_SetRts(platform::FT_HANDLE handle) override;
  platform::FT_STATUS FT_ClrRts(platform::FT_HANDLE handle) override;
  platform::FT_STATUS FT_SetDtr(platform::FT_HANDLE handle) override;
  platform::FT_STATUS FT_ClrDtr(platform::FT_HANDLE handle) override;
  platform::FT_STATUS FT_Purge(platform::FT_HANDLE handle, uint32_t mask) override;
  platform::FT_STATUS FT_SetTimeouts(platform::FT_HANDLE handle, uint32_t readTimeout,
                                     uint32_t writeTimeout) override;
  platform::FT_STATUS FT_CreateDeviceInfoList(uint32_t* numDevices) override;
  platform::FT_STATUS FT_GetDeviceInfoList(platform::FT_DEVICE_LIST_INFO_NODE* list,
                                           uint32_t* numDevices) override;
  platform::FT_STATUS FT_SetBitMode(platform::FT_HANDLE handle, uint8_t mask,
                                    uint8_t mode) override;

  // Which modem line carries COMMAND and whether it is inverted, as the program's configuration
  // says (default RTS, not inverted: FT_SetRts makes COMMAND active; none: the drive never sees
  // COMMAND).
  void SetCommandWiring(sio::TCommandWiring wiring);

  // The bus events so far, oldest first; safe to call from any thread.
  std::vector<TTraceEvent> Trace() const;
  void ClearTrace();
  // Seconds the bus would have needed so far: every byte's wire time at the rate in use plus
  // the drive's own latencies (acknowledge, sector under the head), no timeouts.
  double IdealBusTime() const;
  // The state of device i of the list (a default TLineState for an index beyond the list).
  TLineState Line(uint32_t device) const;
  // How many command frames the drive has answered so far.
  uint32_t FramesTaken() const;
  // The drive of drive=hostile, nullptr for any other; its answers can be taken from another
  // stream (a fuzzer's input) with SetHostileEntropy.
  const THostileDrive* Hostile() const;
  void SetHostileEntropy(std::function<std::optional<uint8_t>()> entropy);

 private:
  std::unique_ptr<TImpl> Impl;
};

// Options as in `--interface virtual:OPTIONS`: KEY=VALUE pairs separated by commas, e.g.
// "image=/tmp/x.atr,drive=percom,pace=fast,bad=17/400-402". Keys: image= (an ATR file; default
// the built-in demo disk, which then has sector 6 flaky and 400 bad unless a fault key is
// given), drive=1050|percom|xf551|none|hostile, bad=, flaky=, silent=, nak= (sector lists: "/"
// between numbers, "-" for ranges; may be empty; a flaky item may end in ":N", its N failed reads
// before a good one, one without), crc=, rnf=, weak= (a drive's 'E' and a good frame: the bytes
// read, its buffer's, bytes that change; ":N" fails the first N reads only), percomsides=1,
// reports=sd, pace=wire|fast (wire: a drive's mechanism too), devices=N (0 to 16), serial=TEXT
// (entry 0 gets TEXT; the others count its trailing number up, or get "-2", "-3", ... appended),
// fail=CALL:STATUS (repeatable; CALL an FT_* name, or FT_Purge_RX / FT_Purge_TX for one queue),
// trace=PATH (the trace as text lines, appended as they happen), percom=error|T/S/B (with
// drive=percom: PERCOM fails with 'A', 'E' and a corrupt frame, or reports T tracks of S sectors
// of B bytes), blank=SD|ED|DD|QD (in place of image=: a disk of that density never formatted, on
// which reads and writes fail until it is formatted), save=PATH (the disk written there as an
// ATR file when device 0 closes or the interface goes, once a write or a format changed it),
// protect=1 (the write-protect tab: status bit 3, every write and format answered ERROR, the
// controller's write-protect bit in the next status), wbad= (a sector list whose writes fail
// and which a format lists bad), wcorrupt= (a sector list stored with its first byte inverted
// while the drive reports success).
// nullptr and a one-line message naming the bad key or value when the options are wrong.
std::unique_ptr<TVirtualInterface> CreateVirtualInterface(std::string_view options,
                                                          std::string& error);

}  // namespace sim
