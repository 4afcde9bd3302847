#pragma once
// TChip: one FTDI USB-serial chip as the host sees it: its descriptors and strings, the vendor
// requests of each channel decoded and acted on as FTDI's data sheets and application notes
// describe them, and each channel's bulk pipes: a transmit FIFO drained at the line's bit rate,
// and a receive buffer sent as packets that each start with the two status bytes, once a packet
// is full or when the latency timer runs out (a status-only packet when nothing arrived). What
// hangs on a channel's serial side is a TFarEnd. Time is platform::Now, so that a test's virtual
// clock drives the chip as well.
// Trap: a bulk-in transfer whose timeout runs out before the chip's next packet fails with
// LIBUSB_ERROR_TIMEOUT, as it does on the real thing; the bytes it has not carried stay in the
// chip.
#include <libusb.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/System.h"
#include "tests/fakeusb/FarEnd.h"

namespace fakeusb {

enum TChipKind : uint8_t { chip_ft232r, chip_ft232h, chip_ft2232h };

struct TChipModel {
  TChipKind Kind;
  const char* Name;  // as FAKEUSB names it
  uint16_t Product;
  uint16_t BcdDevice;
  const char* Description;  // the product string of an unprogrammed chip
  uint8_t Channels;
  bool HighSpeed;  // 480 Mbit/s, 512-byte bulk packets; else 12 Mbit/s and 64
  bool HType;      // the H family's baud-rate request: channel in the index, 12 MHz clock bit
  uint16_t TxBuffer;
  uint16_t RxBuffer;
  uint16_t PacketSize() const { return HighSpeed ? 512 : 64; }
};

const TChipModel& Model(TChipKind kind);
bool ChipByName(std::string_view name, TChipKind& kind);

inline constexpr uint16_t kFtdiVendor = 0x0403;

// What a baud-rate request (vendor request 3) sets.
struct TBaudRate {
  double BitRate = 0;
  uint32_t Code = 0;     // integer divisor in bits 0..13, sub-integer code in bits 14..16
  bool Clock12 = false;  // H chips: 120 MHz / 10 divided, not 48 MHz / 16
};
// hType: the chip takes the sub-integer's top bit in bit 8 of the index and the 12 MHz clock in
// bit 9 (the low byte is the channel); else in bit 0 of the index.
TBaudRate DecodeBaudRate(bool hType, uint16_t value, uint16_t index);

struct TChipStrings {
  std::string Manufacturer;
  std::string Description;
  std::string Serial;
};

// The settings of one channel, as its vendor requests left them.
struct TChannelState {
  TBaudRate Baud{9600, 0x4138, false};
  uint8_t DataBits = 8;
  uint8_t Parity = 0;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
  uint8_t StopBits = 0;  // 0 one, 1 one and a half, 2 two
  bool Break = false;
  uint16_t FlowControl = 0;  // 0x100 RTS/CTS, 0x200 DTR/DSR, 0x400 XON/XOFF
  uint8_t Xon = 0x11;
  uint8_t Xoff = 0x13;
  bool Rts = false;
  bool Dtr = false;
  uint8_t LatencyMs = 16;
  uint8_t BitMask = 0;
  uint8_t BitMode = 0;
  uint16_t EventChar = 0;  // the character, bit 8: enabled
  uint16_t ErrorChar = 0;
};

// Faults of the chip's transfers, counted per direction over the transfers that carry data.
struct TTransferFaults {
  uint32_t LateInMs = 0;
  uint32_t LateInNth = 0;
  uint32_t LateOutMs = 0;
  uint32_t LateOutNth = 0;
  uint32_t ShortInNth = 0;
  uint32_t ShortOutNth = 0;
  uint64_t ByteBudget = 0;  // serial bytes both ways before the chip stops carrying any; 0: none
};

class TChip {
 public:
  using TLog = std::function<void(const std::string& line)>;

  // One far end per channel.
  TChip(TChipKind kind, TChipStrings strings, std::vector<std::unique_ptr<TFarEnd>> farEnds);
  ~TChip();
  TChip(const TChip&) = delete;
  TChip& operator=(const TChip&) = delete;

  const TChipModel& Model() const { return ChipModel; }
  const TChipStrings& Strings() const { return Texts; }
  void SetFaults(const TTransferFaults& faults) { Faults = faults; }
  void SetLog(TLog log) { Log = std::move(log); }

  libusb_device_descriptor DeviceDescriptor() const;
  // The whole configuration descriptor as the chip sends it.
  std::vector<uint8_t> ConfigDescriptor() const;
  // String descriptor index 1 manufacturer, 2 description, 3 serial; false for any other.
  bool StringAt(uint8_t index, std::string& text) const;

  // The channel's interface was claimed (its serial side starts) or released.
  bool Start(int channel);
  void Stop(int channel);
  // The chip lost its power (unplugged): every channel as after power-on.
  void PowerOff();

  // A control transfer: the bytes of the data stage, or a negative libusb error
  // (LIBUSB_ERROR_PIPE for a request the chip stalls).
  int Control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
              uint16_t length);
  // A bulk transfer on an endpoint of the chip: 0 or a negative libusb error; *transferred is
  // set either way.
  int Bulk(uint8_t endpoint, uint8_t* data, int length, int* transferred, unsigned timeoutMs);

  const TChannelState& State(int channel) const;
  // Serial bytes carried by the bulk pipes so far, both ways.
  uint64_t BytesCarried() const { return Carried; }
  // The byte budget is spent, or a far end took the device away: the bus pulls it.
  bool WantsUnplug() const;
  // The EEPROM's words, as the chip's read request returns them.
  const std::vector<uint16_t>& Eeprom() const { return EepromWords; }

 private:
  struct TChannel;

  int VendorOut(TChannel& c, uint8_t request, uint16_t value, uint16_t index);
  int VendorIn(TChannel& c, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
               uint16_t length);
  int StandardIn(uint8_t request, uint16_t value, uint16_t index, uint8_t* data, uint16_t length);
  TChannel* ChannelOfIndex(uint16_t index);
  int BulkOut(TChannel& c, const uint8_t* data, int length, int* transferred, unsigned timeoutMs);
  int BulkIn(TChannel& c, uint8_t* data, int length, int* transferred, unsigned timeoutMs);
  void Fill(TChannel& c, size_t want, platform::TClockPoint until);
  bool SerialMode(const TChannel& c) const;
  uint8_t LineStatus(const TChannel& c, platform::TClockPoint now) const;
  uint8_t Pins(const TChannel& c) const;
  void ApplyLine(TChannel& c);
  uint64_t BudgetLeft() const;
  void Say(const std::string& line) const;
  int TimedOut(const TChannel& c, const std::string& what, unsigned timeoutMs) const;

  const TChipModel& ChipModel;
  TChipStrings Texts;
  std::vector<std::unique_ptr<TChannel>> Channels;
  std::vector<uint16_t> EepromWords;
  TTransferFaults Faults;
  TLog Log;
  uint64_t Carried = 0;
  uint32_t InTransfers = 0;   // bulk-in transfers that carried data
  uint32_t OutTransfers = 0;  // bulk-out transfers that carried data
};

// The FTDI EEPROM checksum over all words but the last: the value the last word must hold.
uint16_t EepromChecksum(const std::vector<uint16_t>& words);

}  // namespace fakeusb
