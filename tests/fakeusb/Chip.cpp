#include "tests/fakeusb/Chip.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

namespace fakeusb {

using platform::TClockPoint;

namespace {

constexpr TChipModel kModels[] = {
    {chip_ft232r, "ft232r", 0x6001, 0x0600, "FT232R USB UART", 1, false, false, 128, 256},
    {chip_ft232h, "ft232h", 0x6014, 0x0900, "Single RS232-HS", 1, true, true, 1024, 1024},
    {chip_ft2232h, "ft2232h", 0x6010, 0x0700, "Dual RS232-HS", 2, true, true, 4096, 4096},
};

// FTDI's vendor requests.
enum : uint8_t {
  request_reset = 0x00,
  request_modem_ctrl = 0x01,
  request_flow_ctrl = 0x02,
  request_baud_rate = 0x03,
  request_data = 0x04,
  request_modem_status = 0x05,
  request_event_char = 0x06,
  request_error_char = 0x07,
  request_set_latency = 0x09,
  request_get_latency = 0x0A,
  request_bit_mode = 0x0B,
  request_read_pins = 0x0C,
  request_read_eeprom = 0x90,
  request_write_eeprom = 0x91,
  request_erase_eeprom = 0x92,
};

// The bit modes of the set-bit-mode request.
enum : uint8_t {
  mode_reset = 0x00,
  mode_bitbang = 0x01,
  mode_mpsse = 0x02,
  mode_sync_bitbang = 0x04,
  mode_mcu = 0x08,
  mode_opto = 0x10,
  mode_cbus = 0x20,
  mode_sync_fifo = 0x40,
  mode_ft1284 = 0x80,
};

// bmRequestType: vendor requests to the device, either way; the standard ones the host reads.
constexpr uint8_t kVendorOut = 0x40;
constexpr uint8_t kVendorIn = 0xC0;
constexpr uint8_t kStandardIn = 0x80;

// Modem status idles with bit 0 set (its low nibble is reserved); the line status with the
// transmitter's holding register and shift register empty.
constexpr uint8_t kModemStatusIdle = 0x01;
constexpr uint8_t kLineThre = 0x20;
constexpr uint8_t kLineTemt = 0x40;

// Sub-integer divisor codes 0 to 7 in eighths, as AN232B-05 lists them.
constexpr double kSubInteger[8] = {0, 0.5, 0.25, 0.125, 0.375, 0.625, 0.75, 0.875};

uint8_t ModesOf(TChipKind kind) {
  switch (kind) {
    case chip_ft232h:
      return mode_bitbang | mode_mpsse | mode_sync_bitbang | mode_mcu | mode_opto | mode_cbus |
             mode_sync_fifo | mode_ft1284;
    case chip_ft2232h:
      return mode_bitbang | mode_mpsse | mode_sync_bitbang | mode_mcu | mode_opto | mode_sync_fifo;
    case chip_ft232r:
      break;
  }
  return mode_bitbang | mode_sync_bitbang | mode_cbus;
}

bool SingleMode(uint8_t mode) { return mode == 0 || (mode & (mode - 1)) == 0; }

std::string Hex(uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  return text;
}

std::string Rate(double bitRate) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f bit/s", bitRate);
  return text;
}

void PutWord(std::vector<uint8_t>& bytes, uint16_t value) {
  bytes.push_back(static_cast<uint8_t>(value & 0xFF));
  bytes.push_back(static_cast<uint8_t>(value >> 8));
}

// A USB string descriptor: its length, type 3, the text in UTF-16LE.
std::vector<uint8_t> StringDescriptor(const std::string& text) {
  std::vector<uint8_t> bytes = {static_cast<uint8_t>(2 + 2 * text.size()), LIBUSB_DT_STRING};
  for (char c : text) PutWord(bytes, static_cast<uint8_t>(c));
  return bytes;
}

double ByteTime(const TChannelState& s) {
  const double bits = 1.0 + s.DataBits + (s.Parity != 0 ? 1 : 0) +
                      (s.StopBits == 0   ? 1.0
                       : s.StopBits == 1 ? 1.5
                                         : 2.0);
  return bits / s.Baud.BitRate;
}

TClockPoint After(TClockPoint t, double seconds) {
  return t +
         std::chrono::duration_cast<TClockPoint::duration>(std::chrono::duration<double>(seconds));
}

TClockPoint Deadline(TClockPoint now, unsigned timeoutMs) {
  return timeoutMs == 0 ? TClockPoint::max() : now + std::chrono::milliseconds(timeoutMs);
}

}  // namespace

const TChipModel& Model(TChipKind kind) { return kModels[kind]; }

bool ChipByName(std::string_view name, TChipKind& kind) {
  for (const TChipModel& model : kModels) {
    if (name == model.Name) {
      kind = model.Kind;
      return true;
    }
  }
  return false;
}

TBaudRate DecodeBaudRate(bool hType, uint16_t value, uint16_t index) {
  TBaudRate baud;
  double base = 3e6;
  if (hType) {
    baud.Code = value | static_cast<uint32_t>(index & 0x0100) << 8;
    baud.Clock12 = (index & 0x0200) != 0;
    if (baud.Clock12) base = 12e6;
  } else {
    baud.Code = value | static_cast<uint32_t>(index & 0x0001) << 16;
  }
  // Codes 0 and 1 stand for divisors 1 and 1.5 (3 and 2 Mbit/s from 3 MHz).
  double divisor = 0;
  if (baud.Code == 0) {
    divisor = 1;
  } else if (baud.Code == 1) {
    divisor = 1.5;
  } else {
    divisor = (baud.Code & 0x3FFF) + kSubInteger[(baud.Code >> 14) & 7];
  }
  baud.BitRate = base / divisor;
  return baud;
}

uint16_t EepromChecksum(const std::vector<uint16_t>& words) {
  uint16_t checksum = 0xAAAA;
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    checksum ^= words[i];
    checksum = static_cast<uint16_t>(checksum << 1 | checksum >> 15);
  }
  return checksum;
}

struct TChip::TChannel {
  int Number = 0;
  std::unique_ptr<TFarEnd> FarEnd;
  bool Started = false;
  TChannelState State;
  std::vector<uint8_t> Rx;  // received from the serial side, not yet sent to the host
  TClockPoint LastSent;     // when the last bulk-in packet went to the host
  TClockPoint TxFree;       // when the transmit FIFO will have drained
  uint8_t PinsOut = 0xFF;   // the last byte sent in a bit-bang mode
};

TChip::TChip(TChipKind kind, TChipStrings strings, std::vector<std::unique_ptr<TFarEnd>> farEnds)
    : ChipModel(fakeusb::Model(kind)), Texts(std::move(strings)) {
  const TClockPoint now = platform::Now();
  for (int i = 0; i < ChipModel.Channels; ++i) {
    auto channel = std::make_unique<TChannel>();
    channel->Number = i;
    if (static_cast<size_t>(i) < farEnds.size()) channel->FarEnd = std::move(farEnds[i]);
    if (channel->FarEnd == nullptr) channel->FarEnd = CreateSilentFarEnd();
    channel->LastSent = now;
    channel->TxFree = now;
    Channels.push_back(std::move(channel));
  }
  // The EEPROM: a 93C46's 64 words on the R chip (internal), a 93C56's 128 on the H chips. The
  // vendor and product, the release, the strings as USB string descriptors (their place and
  // length at bytes 0x0E to 0x13), the checksum last.
  EepromWords.assign(ChipModel.HighSpeed ? 128 : 64, 0);
  std::vector<uint8_t> bytes(EepromWords.size() * 2, 0);
  const uint16_t header[] = {0x0000, kFtdiVendor, ChipModel.Product, ChipModel.BcdDevice, 0x2DA0,
                             0x0000, 0x0200};
  for (size_t i = 0; i < std::size(header); ++i) {
    bytes[2 * i] = static_cast<uint8_t>(header[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<uint8_t>(header[i] >> 8);
  }
  size_t at = ChipModel.HighSpeed ? 0x1A : 0x18;
  size_t pointer = 0x0E;
  for (const std::string* text : {&Texts.Manufacturer, &Texts.Description, &Texts.Serial}) {
    std::vector<uint8_t> descriptor = StringDescriptor(*text);
    // What does not fit before the checksum is cut, as the vendor's tools cut it.
    descriptor.resize(std::min(descriptor.size(), bytes.size() - 2 - at));
    descriptor[0] = static_cast<uint8_t>(descriptor.size());
    bytes[pointer] = static_cast<uint8_t>(at | 0x80);
    bytes[pointer + 1] = static_cast<uint8_t>(descriptor.size());
    std::copy(descriptor.begin(), descriptor.end(), bytes.begin() + static_cast<ptrdiff_t>(at));
    at += descriptor.size();
    pointer += 2;
  }
  for (size_t i = 0; i < EepromWords.size(); ++i) {
    EepromWords[i] = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  }
  EepromWords.back() = EepromChecksum(EepromWords);
}

TChip::~TChip() {
  for (auto& channel : Channels) {
    if (channel->Started) channel->FarEnd->Stop();
  }
}

libusb_device_descriptor TChip::DeviceDescriptor() const {
  libusb_device_descriptor d{};
  d.bLength = LIBUSB_DT_DEVICE_SIZE;
  d.bDescriptorType = LIBUSB_DT_DEVICE;
  d.bcdUSB = 0x0200;
  d.bMaxPacketSize0 = ChipModel.HighSpeed ? 64 : 8;
  d.idVendor = kFtdiVendor;
  d.idProduct = ChipModel.Product;
  d.bcdDevice = ChipModel.BcdDevice;
  d.iManufacturer = 1;
  d.iProduct = 2;
  d.iSerialNumber = 3;
  d.bNumConfigurations = 1;
  return d;
}

std::vector<uint8_t> TChip::ConfigDescriptor() const {
  const uint16_t packet = ChipModel.PacketSize();
  const auto total = static_cast<uint16_t>(
      LIBUSB_DT_CONFIG_SIZE +
      ChipModel.Channels * (LIBUSB_DT_INTERFACE_SIZE + 2 * LIBUSB_DT_ENDPOINT_SIZE));
  // Bus-powered with remote wake-up, 90 mA.
  std::vector<uint8_t> bytes = {LIBUSB_DT_CONFIG_SIZE, LIBUSB_DT_CONFIG};
  PutWord(bytes, total);
  bytes.insert(bytes.end(), {ChipModel.Channels, 1, 0, 0xA0, 45});
  for (uint8_t i = 0; i < ChipModel.Channels; ++i) {
    bytes.insert(bytes.end(),
                 {LIBUSB_DT_INTERFACE_SIZE, LIBUSB_DT_INTERFACE, i, 0, 2, 0xFF, 0xFF, 0xFF, 2});
    // The IN endpoint first, as the chips list them.
    for (const uint8_t address :
         {static_cast<uint8_t>(0x81 + 2 * i), static_cast<uint8_t>(0x02 + 2 * i)}) {
      bytes.insert(bytes.end(), {LIBUSB_DT_ENDPOINT_SIZE, LIBUSB_DT_ENDPOINT, address,
                                 LIBUSB_TRANSFER_TYPE_BULK});
      PutWord(bytes, packet);
      bytes.push_back(0);
    }
  }
  return bytes;
}

bool TChip::StringAt(uint8_t index, std::string& text) const {
  switch (index) {
    case 1:
      text = Texts.Manufacturer;
      return true;
    case 2:
      text = Texts.Description;
      return true;
    case 3:
      text = Texts.Serial;
      return true;
    default:
      return false;
  }
}

bool TChip::Start(int channel) {
  TChannel& c = *Channels.at(static_cast<size_t>(channel));
  if (c.Started) return true;
  if (!c.FarEnd->Start()) {
    Say("channel " + std::to_string(channel) + ": the serial side cannot start: " + c.FarEnd->Why);
    return false;
  }
  c.Started = true;
  ApplyLine(c);
  return true;
}

void TChip::Stop(int channel) {
  TChannel& c = *Channels.at(static_cast<size_t>(channel));
  if (!c.Started) return;
  c.FarEnd->Stop();
  c.Started = false;
}

void TChip::PowerOff() {
  const TClockPoint now = platform::Now();
  for (auto& channel : Channels) {
    Stop(channel->Number);
    channel->State = TChannelState{};
    channel->Rx.clear();
    channel->LastSent = now;
    channel->TxFree = now;
    channel->PinsOut = 0xFF;
  }
}

const TChannelState& TChip::State(int channel) const {
  return Channels.at(static_cast<size_t>(channel))->State;
}

bool TChip::WantsUnplug() const {
  if (Faults.ByteBudget != 0 && Carried >= Faults.ByteBudget) return true;
  return std::any_of(Channels.begin(), Channels.end(),
                     [](const auto& c) { return c->FarEnd->Pulled(); });
}

uint64_t TChip::BudgetLeft() const {
  if (Faults.ByteBudget == 0) return std::numeric_limits<uint64_t>::max();
  return Faults.ByteBudget > Carried ? Faults.ByteBudget - Carried : 0;
}

void TChip::Say(const std::string& line) const {
  if (Log) Log(line);
}

void TChip::ApplyLine(TChannel& c) {
  if (!c.Started) return;
  TFarEnd& far = *c.FarEnd;
  const TChannelState& s = c.State;
  far.SetBitRate(s.Baud.BitRate, s.Baud.Code, !s.Baud.Clock12);
  far.SetLine(s.DataBits, s.StopBits, s.Parity);
  far.SetFlowControl(s.FlowControl, s.Xon, s.Xoff);
  far.SetRts(s.Rts);
  far.SetDtr(s.Dtr);
  far.SetBitMode(s.BitMask, s.BitMode);
}

bool TChip::SerialMode(const TChannel& c) const {
  // CBUS bit-bang leaves the UART as it is; a mode the chip lacks changes nothing.
  const uint8_t mode = c.State.BitMode & ModesOf(ChipModel.Kind);
  return mode == mode_reset || mode == mode_cbus;
}

uint8_t TChip::LineStatus(const TChannel& c, TClockPoint now) const {
  if (c.TxFree <= now) return kLineThre | kLineTemt;
  // The last byte in the shift register: the holding register is empty already.
  return After(now, ByteTime(c.State)) >= c.TxFree ? kLineThre : 0;
}

uint8_t TChip::Pins(const TChannel& c) const {
  const TChannelState& s = c.State;
  if (s.BitMode == mode_cbus) {
    // The high nibble of the mask makes CBUS0..3 outputs, the low nibble their levels; inputs
    // read high through their pull-ups.
    uint8_t pins = 0;
    for (int i = 0; i < 4; ++i) {
      const bool output = (s.BitMask & (0x10 << i)) != 0;
      if (!output || (s.BitMask & (1 << i)) != 0) pins |= static_cast<uint8_t>(1 << i);
    }
    return pins;
  }
  if (!SerialMode(c)) return c.PinsOut;
  // TXD, RXD, RTS#, CTS#, DTR#, DSR#, DCD#, RI#: idle high, the modem outputs active low.
  uint8_t pins = 0xFF;
  if (s.Rts) pins &= static_cast<uint8_t>(~0x04);
  if (s.Dtr) pins &= static_cast<uint8_t>(~0x10);
  return pins;
}

TChip::TChannel* TChip::ChannelOfIndex(uint16_t index) {
  // The R chip has one channel and, for the baud rate, other bits in the index.
  if (!ChipModel.HType) return Channels.front().get();
  const uint8_t number = index & 0xFF;
  if (number <= 1) return Channels.front().get();
  if (number == 2 && Channels.size() > 1) return Channels[1].get();
  return nullptr;
}

int TChip::Control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                   uint8_t* data, uint16_t length) {
  if (requestType == kStandardIn) return StandardIn(request, value, index, data, length);
  if (requestType != kVendorOut && requestType != kVendorIn) {
    Say("request type " + Hex(requestType, 2) + " request " + Hex(request, 2) + ": stalled");
    return LIBUSB_ERROR_PIPE;
  }
  // The EEPROM requests take a word address for an index, not a channel.
  if (request == request_read_eeprom || request == request_write_eeprom ||
      request == request_erase_eeprom) {
    const size_t word = index % EepromWords.size();
    if (request == request_read_eeprom && requestType == kVendorIn) {
      const uint8_t bytes[2] = {static_cast<uint8_t>(EepromWords[word] & 0xFF),
                                static_cast<uint8_t>(EepromWords[word] >> 8)};
      const uint16_t n = std::min<uint16_t>(length, 2);
      std::copy_n(bytes, n, data);
      return n;
    }
    if (request == request_write_eeprom && requestType == kVendorOut) {
      EepromWords[word] = value;
      Say("EEPROM word " + Hex(index, 2) + " written " + Hex(value, 4));
      return 0;
    }
    if (request == request_erase_eeprom && requestType == kVendorOut) {
      std::fill(EepromWords.begin(), EepromWords.end(), 0xFFFF);
      Say("EEPROM erased");
      return 0;
    }
    Say("EEPROM request " + Hex(request, 2) + " in the wrong direction: stalled");
    return LIBUSB_ERROR_PIPE;
  }
  TChannel* c = ChannelOfIndex(index);
  if (c == nullptr) {
    Say("request " + Hex(request, 2) + " for channel index " + Hex(index, 4) + ": stalled");
    return LIBUSB_ERROR_PIPE;
  }
  return requestType == kVendorOut ? VendorOut(*c, request, value, index)
                                   : VendorIn(*c, request, value, index, data, length);
}

int TChip::StandardIn(uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                      uint16_t length) {
  std::vector<uint8_t> reply;
  if (request == LIBUSB_REQUEST_GET_DESCRIPTOR) {
    const uint8_t type = value >> 8;
    const uint8_t number = value & 0xFF;
    std::string text;
    if (type == LIBUSB_DT_DEVICE) {
      const libusb_device_descriptor d = DeviceDescriptor();
      reply = {d.bLength, d.bDescriptorType};
      PutWord(reply, d.bcdUSB);
      reply.insert(reply.end(),
                   {d.bDeviceClass, d.bDeviceSubClass, d.bDeviceProtocol, d.bMaxPacketSize0});
      PutWord(reply, d.idVendor);
      PutWord(reply, d.idProduct);
      PutWord(reply, d.bcdDevice);
      reply.insert(reply.end(),
                   {d.iManufacturer, d.iProduct, d.iSerialNumber, d.bNumConfigurations});
    } else if (type == LIBUSB_DT_CONFIG && number == 0) {
      reply = ConfigDescriptor();
    } else if (type == LIBUSB_DT_STRING && number == 0) {
      reply = {4, LIBUSB_DT_STRING, 0x09, 0x04};  // English (United States)
    } else if (type == LIBUSB_DT_STRING && StringAt(number, text)) {
      reply = StringDescriptor(text);
    }
  } else if (request == LIBUSB_REQUEST_GET_STATUS && value == 0 && index == 0) {
    reply = {0, 0};
  } else if (request == LIBUSB_REQUEST_GET_CONFIGURATION) {
    reply = {1};
  }
  if (reply.empty()) {
    Say("standard request " + Hex(request, 2) + " value " + Hex(value, 4) + ": stalled");
    return LIBUSB_ERROR_PIPE;
  }
  const uint16_t n = std::min<uint16_t>(length, static_cast<uint16_t>(reply.size()));
  std::copy_n(reply.begin(), n, data);
  return n;
}

int TChip::VendorOut(TChannel& c, uint8_t request, uint16_t value, uint16_t index) {
  TChannelState& s = c.State;
  TFarEnd& far = *c.FarEnd;
  const std::string what = "channel " + std::to_string(c.Number) + ": request " + Hex(request, 2) +
                           " value " + Hex(value, 4) + " index " + Hex(index, 4) + ": ";
  const TClockPoint now = platform::Now();
  switch (request) {
    case request_reset: {
      // Named from the chip's side: 1 purges what the host sent, 2 what the chip received.
      const bool tx = value == 0 || value == 1;
      const bool rx = value == 0 || value == 2;
      if (!tx && !rx) break;
      if (rx) c.Rx.clear();
      if (tx) c.TxFree = std::min(c.TxFree, now);
      if (c.Started) far.Purge(rx, tx);
      Say(what + (value == 0 ? "reset" : tx ? "transmit FIFO purged" : "receive buffer purged"));
      return 0;
    }
    case request_modem_ctrl: {
      // Bits 8 and 9 say which of DTR (bit 0) and RTS (bit 1) the request sets.
      std::string text;
      if ((value & 0x0100) != 0) {
        s.Dtr = (value & 0x0001) != 0;
        if (c.Started) far.SetDtr(s.Dtr);
        text += s.Dtr ? "DTR set " : "DTR cleared ";
      }
      if ((value & 0x0200) != 0) {
        s.Rts = (value & 0x0002) != 0;
        if (c.Started) far.SetRts(s.Rts);
        text += s.Rts ? "RTS set " : "RTS cleared ";
      }
      Say(what + (text.empty() ? "no modem line" : text));
      return 0;
    }
    case request_flow_ctrl: {
      const uint16_t mode = index & 0xFF00;
      if (mode != 0 && mode != 0x0100 && mode != 0x0200 && mode != 0x0400) break;
      s.FlowControl = mode;
      s.Xon = value & 0xFF;
      s.Xoff = value >> 8;
      if (c.Started) far.SetFlowControl(s.FlowControl, s.Xon, s.Xoff);
      Say(what + "flow control " + Hex(mode, 4));
      return 0;
    }
    case request_baud_rate: {
      s.Baud = DecodeBaudRate(ChipModel.HType, value, index);
      if (c.Started) far.SetBitRate(s.Baud.BitRate, s.Baud.Code, !s.Baud.Clock12);
      Say(what + "bit rate " + Rate(s.Baud.BitRate) + " (divisor code " + Hex(s.Baud.Code, 5) +
          (s.Baud.Clock12 ? ", 12 MHz)" : ", 3 MHz)"));
      return 0;
    }
    case request_data: {
      const uint8_t bits = value & 0xFF;
      const uint8_t parity = (value >> 8) & 0x07;
      const uint8_t stop = (value >> 11) & 0x07;
      // The chips frame 7 or 8 data bits; other values have no setting to take.
      if ((bits != 7 && bits != 8) || parity > 4 || stop > 2) break;
      s.DataBits = bits;
      s.Parity = parity;
      s.StopBits = stop;
      s.Break = (value & 0x4000) != 0;
      if (c.Started) far.SetLine(bits, stop, parity);
      Say(what + std::to_string(bits) + " bits, parity " + std::to_string(parity) + ", stop code " +
          std::to_string(stop) + (s.Break ? ", break" : ""));
      return 0;
    }
    case request_event_char:
    case request_error_char:
      (request == request_event_char ? s.EventChar : s.ErrorChar) = value & 0x01FF;
      Say(what + (request == request_event_char ? "event character" : "error character"));
      return 0;
    case request_set_latency:
      if (value < 1 || value > 255) break;
      s.LatencyMs = static_cast<uint8_t>(value);
      Say(what + "latency timer " + std::to_string(value) + " ms");
      return 0;
    case request_bit_mode: {
      const uint8_t mask = value & 0xFF;
      const uint8_t mode = value >> 8;
      if (!SingleMode(mode)) break;
      s.BitMask = mask;
      s.BitMode = mode;
      if (c.Started) far.SetBitMode(mask, mode);
      Say(what + "bit mode " + Hex(mode, 2) + " mask " + Hex(mask, 2) +
          ((mode & ModesOf(ChipModel.Kind)) == mode ? "" : " (not a mode of this chip)"));
      return 0;
    }
    default:
      break;
  }
  Say(what + "stalled");
  return LIBUSB_ERROR_PIPE;
}

int TChip::VendorIn(TChannel& c, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                    uint16_t length) {
  uint8_t reply[2] = {};
  uint16_t size = 1;
  switch (request) {
    case request_modem_status:
      reply[0] = kModemStatusIdle;
      reply[1] = LineStatus(c, platform::Now());
      size = 2;
      break;
    case request_get_latency:
      reply[0] = c.State.LatencyMs;
      break;
    case request_read_pins:
      reply[0] = Pins(c);
      break;
    default:
      Say("channel " + std::to_string(c.Number) + ": request " + Hex(request, 2) + " value " +
          Hex(value, 4) + " index " + Hex(index, 4) + " (in): stalled");
      return LIBUSB_ERROR_PIPE;
  }
  const uint16_t n = std::min(length, size);
  std::copy_n(reply, n, data);
  return n;
}

int TChip::Bulk(uint8_t endpoint, uint8_t* data, int length, int* transferred, unsigned timeoutMs) {
  *transferred = 0;
  const bool in = (endpoint & LIBUSB_ENDPOINT_IN) != 0;
  const int number = endpoint & 0x7F;
  // Channel i has IN endpoint 0x81 + 2i and OUT endpoint 0x02 + 2i.
  const int channel = in ? (number - 1) / 2 : (number - 2) / 2;
  if (number == 0 || (in ? number % 2 != 1 : number % 2 != 0) || channel >= ChipModel.Channels) {
    return LIBUSB_ERROR_IO;
  }
  if (length < 0 || (length > 0 && data == nullptr)) return LIBUSB_ERROR_INVALID_PARAM;
  TChannel& c = *Channels[static_cast<size_t>(channel)];
  return in ? BulkIn(c, data, length, transferred, timeoutMs)
            : BulkOut(c, data, length, transferred, timeoutMs);
}

int TChip::BulkOut(TChannel& c, const uint8_t* data, int length, int* transferred,
                   unsigned timeoutMs) {
  const TClockPoint start = platform::Now();
  const TClockPoint deadline = Deadline(start, timeoutMs);
  if (length == 0) return 0;
  const bool late = ++OutTransfers == Faults.LateOutNth;
  size_t wanted = static_cast<size_t>(length);
  if (OutTransfers == Faults.ShortOutNth && wanted > 1) wanted /= 2;
  wanted = static_cast<size_t>(std::min<uint64_t>(wanted, BudgetLeft()));
  const double byteTime = ByteTime(c.State);
  size_t taken = 0;
  bool timedOut = false;
  while (taken < wanted) {
    const TClockPoint now = platform::Now();
    if (!SerialMode(c) || !c.Started) {
      // Bit-bang data goes to the pins; without a serial side the bytes go nowhere.
      if (!SerialMode(c)) c.PinsOut = data[wanted - 1];
      taken = wanted;
      break;
    }
    if (c.TxFree < now) c.TxFree = now;
    const double queued = std::chrono::duration<double>(c.TxFree - now).count() / byteTime;
    const auto room = static_cast<size_t>(std::max(0.0, ChipModel.TxBuffer - std::ceil(queued)));
    if (room == 0) {
      // The chip NAKs until a byte has left its FIFO.
      const TClockPoint free = After(c.TxFree, -(ChipModel.TxBuffer - 1) * byteTime);
      if (free > deadline) {
        platform::SleepUntil(deadline);
        timedOut = true;
        break;
      }
      platform::SleepUntil(free);
      continue;
    }
    const size_t n = c.FarEnd->Send(data + taken, std::min(room, wanted - taken));
    c.TxFree = After(c.TxFree, static_cast<double>(n) * byteTime);
    taken += n;
    if (n == 0) break;
  }
  Carried += taken;
  *transferred = static_cast<int>(taken);
  if (late || taken < static_cast<size_t>(length)) {
    Say("channel " + std::to_string(c.Number) + ": bulk out " + std::to_string(OutTransfers) +
        " took " + std::to_string(taken) + " of " + std::to_string(length) + " bytes" +
        (late ? ", " + std::to_string(Faults.LateOutMs) + " ms late" : ""));
  }
  if (late) {
    // The bytes went out in time; the host hears of it late.
    const TClockPoint done = start + std::chrono::milliseconds(Faults.LateOutMs);
    platform::SleepUntil(std::min(done, deadline));
    if (done > deadline) timedOut = true;
  }
  return timedOut ? TimedOut(c, "bulk out after " + std::to_string(taken) + " bytes", timeoutMs)
                  : 0;
}

int TChip::TimedOut(const TChannel& c, const std::string& what, unsigned timeoutMs) const {
  Say("channel " + std::to_string(c.Number) + ": " + what + " timed out (" +
      std::to_string(timeoutMs) + " ms)");
  return LIBUSB_ERROR_TIMEOUT;
}

void TChip::Fill(TChannel& c, size_t want, TClockPoint until) {
  if (!c.Started || !SerialMode(c)) {
    platform::SleepUntil(until);
    return;
  }
  // At least one look, even when the time has come already: what arrived goes out now.
  do {
    c.FarEnd->Receive(c.Rx, want, until);
  } while (c.Rx.size() < want && platform::Now() < until && !c.FarEnd->Pulled());
}

int TChip::BulkIn(TChannel& c, uint8_t* data, int length, int* transferred, unsigned timeoutMs) {
  const TClockPoint start = platform::Now();
  const TClockPoint deadline = Deadline(start, timeoutMs);
  const size_t packet = ChipModel.PacketSize();
  const size_t payload = packet - 2;
  const auto latency = std::chrono::milliseconds(c.State.LatencyMs);
  const auto size = static_cast<size_t>(length);
  // The first packet goes once a packet's worth is held, or when the latency timer runs out.
  TClockPoint tick = c.LastSent + latency;
  Fill(c, payload, std::min(tick, deadline));
  if (c.Rx.size() < payload && platform::Now() < tick) return TimedOut(c, "bulk in", timeoutMs);
  bool shortened = false;
  bool late = false;
  if (!c.Rx.empty()) {
    ++InTransfers;
    shortened = InTransfers == Faults.ShortInNth;
    late = InTransfers == Faults.LateInNth;
    if (late) {
      // The host comes late for it: the chip holds on to what arrives meanwhile.
      const TClockPoint late = platform::Now() + std::chrono::milliseconds(Faults.LateInMs);
      Fill(c, ChipModel.RxBuffer, std::min(late, deadline));
      if (late > deadline) return TimedOut(c, "bulk in, held late,", timeoutMs);
    }
  }
  size_t out = 0;
  for (;;) {
    size_t k = std::min(payload, c.Rx.size());
    if (shortened) k = std::min<size_t>(k, 1);
    k = static_cast<size_t>(std::min<uint64_t>(k, BudgetLeft()));
    if (out + 2 + k > size) {
      *transferred = static_cast<int>(out);
      return out == 0 ? LIBUSB_ERROR_OVERFLOW : 0;
    }
    const TClockPoint now = platform::Now();
    data[out] = kModemStatusIdle;
    data[out + 1] = LineStatus(c, now);
    std::copy_n(c.Rx.begin(), k, data + out + 2);
    c.Rx.erase(c.Rx.begin(), c.Rx.begin() + static_cast<ptrdiff_t>(k));
    out += 2 + k;
    Carried += k;
    c.LastSent = now;
    // A short packet ends the transfer; so does a full buffer.
    if (k < payload || shortened || out + packet > size || BudgetLeft() == 0) break;
    tick = c.LastSent + latency;
    Fill(c, payload, std::min(tick, deadline));
    if (c.Rx.size() < payload && platform::Now() < tick) {
      // The packets so far were carried; the transfer still counts as timed out.
      *transferred = static_cast<int>(out);
      return TimedOut(c, "bulk in after " + std::to_string(out) + " bytes", timeoutMs);
    }
  }
  *transferred = static_cast<int>(out);
  if (late || shortened) {
    Say("channel " + std::to_string(c.Number) + ": bulk in " + std::to_string(InTransfers) +
        (late ? " held " + std::to_string(Faults.LateInMs) + " ms late" : " cut short") + ": " +
        std::to_string((out + packet - 1) / packet) + " packets, " + std::to_string(out) +
        " bytes");
  }
  return 0;
}

}  // namespace fakeusb
