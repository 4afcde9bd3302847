#include "sio/D2XX.h"

#include <algorithm>

#include "platform/Dialogs.h"

namespace sio::D2XX {

FT_HANDLE DeviceHandle = nullptr;
uint32_t NumDevices = 0;
std::vector<FT_Device_Info_Node> DeviceInfoList;
uint32_t BaudRate = 0;
uint8_t WordLength = 0;
uint8_t StopBits = 0;
uint8_t Parity = 0;
uint16_t FlowControl = 0;
uint8_t XonChar = 0x11;
uint8_t XoffChar = 0x13;
std::array<uint8_t, BufferSize> InBuffer{};
std::array<uint8_t, BufferSize> OutBuffer{};

namespace {

// Indexed by status 1 to 17; the texts carry their own leading blank.
constexpr const char* ErrorTexts[] = {
    "",
    " - Invalid handle...",
    " - Device not found...",
    " - Device not opened...",
    " - General IO error...",
    " - Insufficient resources...",
    " - Invalid parameter...",
    " - Invalid baud rate...",
    " Device not opened for erase...",
    " Device not opened for write...",
    " - Failed to write...",
    " - EEPROM read failed...",
    " - EEPROM write failed...",
    " - EEPROM erase failed...",
    " - EEPROM not present...",
    " - EEPROM not programmed...",
    " - Invalid arguments...",
    " - Other error ...",
};

FT_STATUS Checked(const char* label, FT_STATUS status) {
  ReportFTError(label, status);
  return status;
}

platform::TFtdiLibrary& Lib() { return platform::Ftdi(); }

}  // namespace

std::string FTErrorText(const std::string& label, FT_STATUS status) {
  if (status == platform::FT_OK || status > platform::FT_NOT_SUPPORTED) return {};
  return label + ErrorTexts[status];
}

void ReportFTError(const std::string& label, FT_STATUS status) {
  if (status == platform::FT_OK) return;
  platform::Dialogs().ShowError(FTErrorText(label, status));
}

FT_STATUS GetFTDeviceCount() {
  return Checked("GetFTDeviceCount",
                 Lib().FT_ListDevices(&NumDevices, nullptr, platform::FT_LIST_NUMBER_ONLY));
}

FT_STATUS Open() { return Checked("FT_Open", Lib().FT_Open(0, &DeviceHandle)); }

FT_STATUS Close() { return Checked("FT_Close", Lib().FT_Close(DeviceHandle)); }

uint32_t Read(uint32_t n) {
  n = std::min(n, BufferSize);
  uint32_t received = 0;
  ReportFTError("FT_Read", Lib().FT_Read(DeviceHandle, InBuffer.data(), n, &received));
  // A library that reports more than it was asked for gets no further than the request.
  return std::min(received, n);
}

uint32_t Write(uint32_t n) {
  n = std::min(n, BufferSize);
  uint32_t sent = 0;
  ReportFTError("FT_Write", Lib().FT_Write(DeviceHandle, OutBuffer.data(), n, &sent));
  return std::min(sent, n);
}

FT_STATUS SetBaudRate() {
  return Checked("FT_SetBaudRate", Lib().FT_SetBaudRate(DeviceHandle, BaudRate));
}

FT_STATUS SetDivisor(uint32_t divisorCode) {
  return Checked("FT_SetDivisor", Lib().FT_SetDivisor(DeviceHandle, divisorCode));
}

FT_STATUS SetDataCharacteristics() {
  return Checked("FT_SetDataCharacteristics",
                 Lib().FT_SetDataCharacteristics(DeviceHandle, WordLength, StopBits, Parity));
}

FT_STATUS SetFlowControl() {
  return Checked("FT_SetFlowControl",
                 Lib().FT_SetFlowControl(DeviceHandle, FlowControl, XonChar, XoffChar));
}

FT_STATUS SetRts() { return Checked("FT_SetRTS", Lib().FT_SetRts(DeviceHandle)); }
FT_STATUS ClrRts() { return Checked("FT_ClrRTS", Lib().FT_ClrRts(DeviceHandle)); }
FT_STATUS SetDtr() { return Checked("FT_SetDTR", Lib().FT_SetDtr(DeviceHandle)); }
FT_STATUS ClrDtr() { return Checked("FT_ClrDTR", Lib().FT_ClrDtr(DeviceHandle)); }

FT_STATUS PurgeRx() {
  return Checked("FT_Purge RX", Lib().FT_Purge(DeviceHandle, platform::FT_PURGE_RX));
}

FT_STATUS PurgeTx() {
  return Checked("FT_Purge TX", Lib().FT_Purge(DeviceHandle, platform::FT_PURGE_TX));
}

FT_STATUS SetTimeouts(uint32_t readMs, uint32_t writeMs) {
  return Checked("FT_SetTimeouts", Lib().FT_SetTimeouts(DeviceHandle, readMs, writeMs));
}

FT_STATUS CreateDeviceInfoList() {
  return Checked("FT_CreateDeviceInfoList", Lib().FT_CreateDeviceInfoList(&NumDevices));
}

FT_STATUS GetDeviceInfoList() {
  DeviceInfoList.assign(NumDevices, FT_Device_Info_Node{});
  uint32_t count = NumDevices;
  FT_STATUS status = Lib().FT_GetDeviceInfoList(DeviceInfoList.data(), &count);
  // The library reports how many entries it filled; never more than the list holds.
  if (status == platform::FT_OK && count < DeviceInfoList.size()) DeviceInfoList.resize(count);
  NumDevices = static_cast<uint32_t>(DeviceInfoList.size());
  return Checked("FT_GetDeviceInfoList", status);
}

FT_STATUS SetBitMode(uint8_t mask, uint8_t mode) {
  return Checked("FT_SetBitMode ", Lib().FT_SetBitMode(DeviceHandle, mask, mode));
}

}  // namespace sio::D2XX
