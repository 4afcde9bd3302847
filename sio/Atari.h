#pragma once
// TAtari: the Atari SIO bus on the first FTDI interface of a library. Lists the interfaces once,
// at construction; opens device 0 for 8N1 without flow control; sets the bit rate a POKEY
// divisor stands for; drives COMMAND on the modem line its wiring names.
// Trap: Read returns a short count, not a failure, when the read timeout runs out: that is how
// a silent drive shows.
#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/FtdiLibrary.h"
#include "sio/D2XX.h"
#include "sio/Protocol.h"

namespace sio {

class TAtari {
 public:
  // FTDI divisor codes of a PAL POKEY at divisors 0 to 40.
  static const std::array<uint32_t, 41> PalDivisorTable;
  // The FTDI divisor code that POKEY divisor d stands for.
  static uint32_t DivisorCode(uint16_t d);
  // The bit rate of an FTDI divisor code: 3,000,000 / divisor.
  static double CodeBitRate(uint32_t divisorCode);

  // library stays the caller's; report gets the text of every failed FTDI call.
  TAtari(platform::TFtdiLibrary& library, TCommandWiring wiring,
         TD2XX::TErrorReport report = nullptr);

  // The modem line of COMMAND from now on.
  void SetWiring(TCommandWiring wiring) { Wiring = wiring; }
  TCommandWiring CommandWiring() const { return Wiring; }
  // How slow the link to the drive may be.
  void SetLinkTiming(TLinkTiming timing) { Link = timing; }
  const TLinkTiming& LinkTiming() const { return Link; }

  uint32_t DeviceCount() const;
  std::string DeviceSerial(uint32_t i) const;
  std::string DeviceDescription(uint32_t i) const;
  std::string DeviceId(uint32_t i) const;

  // Opens device 0 (or the device with the serial number SetSerial gave) and sets it up for
  // SIO. A device that cannot be opened stops it there: the steps on an invalid handle would
  // only fail again.
  bool Open();
  // The interface to open from now on, by its serial number; empty: device 0.
  void SetSerial(std::string serial) { Serial = std::move(serial); }
  const std::string& ChosenSerial() const { return Serial; }
  bool Close();
  // Reads the device list again (after the interface was lost and may be plugged in anew).
  bool Rescan();
  // The open interface went away (unplugged, switched off): see TD2XX::DeviceLost.
  bool DeviceLost() const { return D2xx.DeviceLost(); }
  platform::FT_HANDLE Handle() const;

  bool SetPokeyDivisor(uint16_t d);
  bool SetTimeouts(uint32_t readMs, uint32_t writeMs);
  // Both clamp n to the FTDI layer's buffers (65,536 bytes).
  uint32_t Write(const uint8_t* bytes, uint32_t n);
  uint32_t Read(uint8_t* destination, uint32_t n);

  bool SetRts();
  bool ClearRts();
  bool SetDtr();
  bool ClearDtr();
  // Receive queue, then transmit queue; both always tried.
  bool Purge();
  bool AssertCommand();
  bool ReleaseCommand();

  // The bit rate the line runs at now: BaudRate after Open, then the rate of the last divisor.
  double BitRate() const { return LineBitRate; }

  // The FTDI layer of this interface.
  TD2XX& Ftdi() { return D2xx; }
  const TD2XX& Ftdi() const { return D2xx; }

  uint8_t PokeyDivisor = kStandardDivisor;
  uint32_t BaudRate = 19200;
  uint32_t LastStatus = 0;

 private:
  bool Command(bool active);

  TD2XX D2xx;
  TCommandWiring Wiring;
  TLinkTiming Link;
  std::string Serial;
  double LineBitRate = 19200.0;
};

}  // namespace sio
