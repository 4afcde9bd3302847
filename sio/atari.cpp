#include "sio/atari.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "sio/D2XX.h"

namespace sio {

namespace {

constexpr bool Ok(platform::FT_STATUS status) { return status == platform::FT_OK; }

// FTDI's sub-integer codes 0 to 7, in eighths.
constexpr uint32_t SubIntegerEighths[8] = {0, 4, 2, 1, 3, 5, 6, 7};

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
  const uint32_t eighths = SubIntegerEighths[(divisorCode >> 14) & 7];
  // The chip treats divisors 0 and 1 as 3 and 2 Mbit/s.
  if (whole == 0 && eighths == 0) return 3000000.0;
  if (whole == 1 && eighths == 0) return 2000000.0;
  return 3000000.0 / (whole + eighths / 8.0);
}

TAtari::TAtari(void* owner, ui::TConfigRef configRef) : Owner(owner), ConfigRef(configRef) {
  LastStatus = 0;
  LastStatus |= D2XX::GetFTDeviceCount();
  if (D2XX::NumDevices != 0) {
    LastStatus |= D2XX::CreateDeviceInfoList();
    LastStatus |= D2XX::GetDeviceInfoList();
  }
  BaudRate = 19200;
  D2XX::BaudRate = 19200;
  D2XX::WordLength = platform::FT_BITS_8;
  D2XX::StopBits = platform::FT_STOP_BITS_1;
  D2XX::Parity = platform::FT_PARITY_NONE;
  D2XX::FlowControl = platform::FT_FLOW_NONE;
  PokeyDivisor = 40;
  (void)Owner;
}

uint32_t TAtari::DeviceCount() const { return D2XX::NumDevices; }

std::string TAtari::DeviceSerial(uint32_t i) const {
  if (i >= D2XX::DeviceInfoList.size()) return {};
  return D2XX::NodeText(D2XX::DeviceInfoList[i].SerialNumber);
}

std::string TAtari::DeviceDescription(uint32_t i) const {
  if (i >= D2XX::DeviceInfoList.size()) return {};
  return D2XX::NodeText(D2XX::DeviceInfoList[i].Description);
}

std::string TAtari::DeviceId(uint32_t i) const {
  if (i >= D2XX::DeviceInfoList.size()) return {};
  return std::to_string(D2XX::DeviceInfoList[i].ID);
}

bool TAtari::Open() {
  LastStatus = D2XX::Open();
  LastStatus |= D2XX::SetDataCharacteristics();
  D2XX::BaudRate = BaudRate;
  LastStatus |= D2XX::SetBaudRate();
  LineBitRate = BaudRate;
  LastStatus |= D2XX::SetFlowControl();
  LastStatus |= D2XX::ClrRts();
  LastStatus |= D2XX::ClrDtr();
  LastStatus |= D2XX::PurgeRx();
  LastStatus |= D2XX::PurgeTx();
  LastStatus |= D2XX::SetTimeouts(10000, 10000);
  LastStatus |= D2XX::SetBitMode(0x80, platform::FT_BITMODE_CBUS_BITBANG);
  ReleaseCommand();
  return LastStatus == 0;
}

bool TAtari::Close() {
  LastStatus = D2XX::Close();
  return LastStatus == 0;
}

platform::FT_HANDLE TAtari::Handle() const { return D2XX::DeviceHandle; }

bool TAtari::SetPokeyDivisor(uint16_t d) {
  PokeyDivisor = static_cast<uint8_t>(d & 0xFF);
  const uint32_t code = DivisorCode(d);
  const bool ok = Ok(D2XX::SetDivisor(code));
  if (ok) LineBitRate = CodeBitRate(code);
  return ok;
}

bool TAtari::SetTimeouts(uint32_t readMs, uint32_t writeMs) {
  return Ok(D2XX::SetTimeouts(readMs, writeMs));
}

uint32_t TAtari::Write(const uint8_t* bytes, uint32_t n) {
  n = std::min(n, D2XX::BufferSize);
  if (n != 0) std::memcpy(D2XX::OutBuffer.data(), bytes, n);
  return D2XX::Write(n);
}

uint32_t TAtari::Read(uint8_t* destination, uint32_t n) {
  n = std::min(n, D2XX::BufferSize);
  const uint32_t received = std::min(D2XX::Read(n), n);
  if (received != 0) std::memcpy(destination, D2XX::InBuffer.data(), received);
  return received;
}

bool TAtari::SetRts() { return Ok(D2XX::SetRts()); }
bool TAtari::ClearRts() { return Ok(D2XX::ClrRts()); }
bool TAtari::SetDtr() { return Ok(D2XX::SetDtr()); }
bool TAtari::ClearDtr() { return Ok(D2XX::ClrDtr()); }

bool TAtari::Purge() {
  const bool rx = Ok(D2XX::PurgeRx());
  const bool tx = Ok(D2XX::PurgeTx());
  return rx && tx;
}

bool TAtari::AssertCommand() {
  const ui::TConfig& config = **ConfigRef;
  const bool set = !config.CommandInverted;
  if (config.CommandLine == ui::DTR) return set ? SetDtr() : ClearDtr();
  return set ? SetRts() : ClearRts();
}

bool TAtari::ReleaseCommand() {
  const ui::TConfig& config = **ConfigRef;
  const bool set = config.CommandInverted;
  if (config.CommandLine == ui::DTR) return set ? SetDtr() : ClearDtr();
  return set ? SetRts() : ClearRts();
}

}  // namespace sio
