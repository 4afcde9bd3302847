#include "sio/Atari.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace sio {

namespace {

constexpr bool Ok(platform::FT_STATUS status) { return status == platform::FT_OK; }

// FTDI's sub-integer codes 0 to 7, in eighths.
constexpr uint32_t kSubIntegerEighths[8] = {0, 4, 2, 1, 3, 5, 6, 7};

}  // namespace

const std::array<uint32_t, 41> TAtari::PalDivisorTable = {
    0x14017, 0xC01B,  0x401E,  0x1C021, 0x8025,  0x14028, 0x2C,    0x1002F, 0x18032,
    0xC036,  0x4039,  0x1C03C, 0x8040,  0x14043, 0x47,    0x1004A, 0x1C04D, 0x8051,
    0x14054, 0x58,    0x1005B, 0x1805E, 0xC062,  0x4065,  0x1C068, 0x806C,  0x1406F,
    0x73,    0x10076, 0x18079, 0xC07D,  0x14080, 0x84,    0x10087, 0x1808A, 0xC08E,
    0x4091,  0x1C094, 0x8098,  0x1409B, 0x9F};

uint32_t TAtari::DivisorCode(uint16_t d) {
  if (d <= 40) return PalDivisorTable[d];
  return static_cast<uint32_t>(std::lround(3.38324 * d + 23.68224));
}

double TAtari::CodeBitRate(uint32_t divisorCode) {
  const uint32_t whole = divisorCode & 0x3FFF;
  const uint32_t eighths = kSubIntegerEighths[(divisorCode >> 14) & 7];
  // The chip treats divisors 0 and 1 as 3 and 2 Mbit/s.
  if (whole == 0 && eighths == 0) return 3000000.0;
  if (whole == 1 && eighths == 0) return 2000000.0;
  return 3000000.0 / (whole + eighths / 8.0);
}

TAtari::TAtari(platform::TFtdiLibrary& library, TCommandWiring wiring, TD2XX::TErrorReport report)
    : D2xx(library, std::move(report)), Wiring(wiring) {
  Rescan();
  BaudRate = 19200;
  D2xx.BaudRate = 19200;
  D2xx.WordLength = platform::FT_BITS_8;
  D2xx.StopBits = platform::FT_STOP_BITS_1;
  D2xx.Parity = platform::FT_PARITY_NONE;
  D2xx.FlowControl = platform::FT_FLOW_NONE;
  PokeyDivisor = kStandardDivisor;
}

uint32_t TAtari::DeviceCount() const { return D2xx.NumDevices; }

std::string TAtari::DeviceSerial(uint32_t i) const {
  if (i >= D2xx.DeviceInfoList.size()) return {};
  return NodeText(D2xx.DeviceInfoList[i].SerialNumber);
}

std::string TAtari::DeviceDescription(uint32_t i) const {
  if (i >= D2xx.DeviceInfoList.size()) return {};
  return NodeText(D2xx.DeviceInfoList[i].Description);
}

std::string TAtari::DeviceId(uint32_t i) const {
  if (i >= D2xx.DeviceInfoList.size()) return {};
  return std::to_string(D2xx.DeviceInfoList[i].ID);
}

bool TAtari::Rescan() {
  LastStatus = 0;
  LastStatus |= D2xx.GetFTDeviceCount();
  if (D2xx.NumDevices != 0) {
    LastStatus |= D2xx.CreateDeviceInfoList();
    LastStatus |= D2xx.GetDeviceInfoList();
  } else {
    D2xx.DeviceInfoList.clear();
  }
  return LastStatus == 0;
}

bool TAtari::Open() {
  LastStatus = Serial.empty() ? D2xx.Open() : D2xx.OpenBySerial(Serial);
  if (LastStatus != platform::FT_OK) return false;
  LastStatus |= D2xx.SetDataCharacteristics();
  D2xx.BaudRate = BaudRate;
  LastStatus |= D2xx.SetBaudRate();
  LineBitRate = BaudRate;
  LastStatus |= D2xx.SetFlowControl();
  LastStatus |= D2xx.ClrRts();
  LastStatus |= D2xx.ClrDtr();
  LastStatus |= D2xx.PurgeRx();
  LastStatus |= D2xx.PurgeTx();
  LastStatus |= D2xx.SetTimeouts(kTransferTimeoutMs, kTransferTimeoutMs);
  LastStatus |= D2xx.SetBitMode(0x80, platform::FT_BITMODE_CBUS_BITBANG);
  ReleaseCommand();
  return LastStatus == 0;
}

bool TAtari::Close() {
  LastStatus = D2xx.Close();
  return LastStatus == 0;
}

platform::FT_HANDLE TAtari::Handle() const { return D2xx.DeviceHandle; }

bool TAtari::SetPokeyDivisor(uint16_t d) {
  PokeyDivisor = static_cast<uint8_t>(d & 0xFF);
  const uint32_t code = DivisorCode(d);
  const bool ok = Ok(D2xx.SetDivisor(code));
  if (ok) LineBitRate = CodeBitRate(code);
  return ok;
}

bool TAtari::SetTimeouts(uint32_t readMs, uint32_t writeMs) {
  return Ok(D2xx.SetTimeouts(readMs, writeMs));
}

uint32_t TAtari::Write(const uint8_t* bytes, uint32_t n) {
  n = std::min(n, TD2XX::kBufferSize);
  if (n != 0) std::memcpy(D2xx.OutBuffer.data(), bytes, n);
  return D2xx.Write(n);
}

uint32_t TAtari::Read(uint8_t* destination, uint32_t n) {
  n = std::min(n, TD2XX::kBufferSize);
  const uint32_t received = std::min(D2xx.Read(n), n);
  if (received != 0) std::memcpy(destination, D2xx.InBuffer.data(), received);
  return received;
}

bool TAtari::SetRts() { return Ok(D2xx.SetRts()); }
bool TAtari::ClearRts() { return Ok(D2xx.ClrRts()); }
bool TAtari::SetDtr() { return Ok(D2xx.SetDtr()); }
bool TAtari::ClearDtr() { return Ok(D2xx.ClrDtr()); }

bool TAtari::Purge() {
  const bool rx = Ok(D2xx.PurgeRx());
  const bool tx = Ok(D2xx.PurgeTx());
  return rx && tx;
}

bool TAtari::Command(bool active) {
  // The library's set operation drives the pin low, as the active-low COMMAND line wants.
  const bool set = active != Wiring.Inverted;
  switch (Wiring.Line) {
    case TCommandWiring::line_dtr:
      return set ? SetDtr() : ClearDtr();
    case TCommandWiring::line_none:
      return true;
    case TCommandWiring::line_rts:
      break;
  }
  return set ? SetRts() : ClearRts();
}

bool TAtari::AssertCommand() { return Command(true); }

bool TAtari::ReleaseCommand() { return Command(false); }

}  // namespace sio
