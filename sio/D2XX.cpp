#include "sio/D2XX.h"

#include <algorithm>
#include <utility>

namespace sio {

namespace {

// Indexed by status 1 to 17; the texts carry their own leading blank.
constexpr const char* kErrorTexts[] = {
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

}  // namespace

std::string FTErrorText(const std::string& label, FT_STATUS status) {
  if (status == platform::FT_OK || status > platform::FT_NOT_SUPPORTED) return {};
  return label + kErrorTexts[status];
}

TD2XX::TD2XX(platform::TFtdiLibrary& library, TErrorReport report)
    : InBuffer(kBufferSize, 0),
      OutBuffer(kBufferSize, 0),
      Lib(library),
      Report(std::move(report)) {}

void TD2XX::ReportFTError(const std::string& label, FT_STATUS status) const {
  if (status == platform::FT_OK) return;
  // Taken before the callback is tested, so the library's text is fetched even when nobody
  // listens. If there is one, it replaces the table text and the label.
  const std::string own = Lib.TakeErrorText();
  if (!Report) return;
  Report(own.empty() ? FTErrorText(label, status) : own);
}

// Passes the status through unchanged, so callers still see every failure after reports have
// stopped.
FT_STATUS TD2XX::Checked(const char* label, FT_STATUS status) {
  const bool gone = status == platform::FT_IO_ERROR || status == platform::FT_DEVICE_NOT_FOUND ||
                    status == platform::FT_DEVICE_NOT_OPENED ||
                    status == platform::FT_INVALID_HANDLE;
  // Without a handle nothing is counted, so repeated failures to find a device are each reported.
  if (DeviceHandle != nullptr && !Lost) {
    // Any other status, success or not, restarts the count: I/O error, OK, I/O error gives 1, 0, 1
    // and two reports, while two I/O errors running give 1, 2 and one report.
    GoneInARow = gone ? GoneInARow + 1 : 0;
    if (GoneInARow >= 2) {
      // The first of them was reported; that one box stands for the whole loss.
      Lost = true;
      return status;
    }
  }
  if (!Lost) ReportFTError(label, status);
  return status;
}

FT_STATUS TD2XX::GetFTDeviceCount() {
  return Checked("GetFTDeviceCount",
                 Lib.FT_ListDevices(&NumDevices, nullptr, platform::FT_LIST_NUMBER_ONLY));
}

FT_STATUS TD2XX::Open() {
  FT_HANDLE handle = nullptr;
  const FT_STATUS status = Lib.FT_Open(0, &handle);
  if (status == platform::FT_OK) {
    DeviceHandle = handle;
    Lost = false;
    GoneInARow = 0;
    return status;
  }
  // A failed open is no loss: there was no open device to lose.
  if (!Lost) ReportFTError("FT_Open", status);
  return status;
}

FT_STATUS TD2XX::OpenBySerial(const std::string& serial) {
  FT_HANDLE handle = nullptr;
  // FT_OpenEx takes a non-const pointer, hence the local copy of the serial.
  std::string text = serial;
  const FT_STATUS status = Lib.FT_OpenEx(text.data(), platform::FT_OPEN_BY_SERIAL_NUMBER, &handle);
  if (status == platform::FT_OK) {
    DeviceHandle = handle;
    Lost = false;
    GoneInARow = 0;
    return status;
  }
  if (!Lost) ReportFTError("FT_OpenEx", status);
  return status;
}

FT_STATUS TD2XX::Close() {
  // Checked runs before the reset below, so a failing close of a lost device stays silent.
  const FT_STATUS status = Checked("FT_Close", Lib.FT_Close(DeviceHandle));
  // The device is given up: whatever fails from here on is news again.
  Lost = false;
  GoneInARow = 0;
  return status;
}

uint32_t TD2XX::Read(uint32_t n) {
  n = std::min(n, kBufferSize);
  uint32_t received = 0;
  Checked("FT_Read", Lib.FT_Read(DeviceHandle, InBuffer.data(), n, &received));
  // A library that reports more than it was asked for gets no further than the request.
  return std::min(received, n);
}

uint32_t TD2XX::Write(uint32_t n) {
  n = std::min(n, kBufferSize);
  uint32_t sent = 0;
  Checked("FT_Write", Lib.FT_Write(DeviceHandle, OutBuffer.data(), n, &sent));
  return std::min(sent, n);
}

FT_STATUS TD2XX::SetBaudRate() {
  return Checked("FT_SetBaudRate", Lib.FT_SetBaudRate(DeviceHandle, BaudRate));
}

FT_STATUS TD2XX::SetDivisor(uint32_t divisorCode) {
  return Checked("FT_SetDivisor", Lib.FT_SetDivisor(DeviceHandle, divisorCode));
}

FT_STATUS TD2XX::SetDataCharacteristics() {
  return Checked("FT_SetDataCharacteristics",
                 Lib.FT_SetDataCharacteristics(DeviceHandle, WordLength, StopBits, Parity));
}

FT_STATUS TD2XX::SetFlowControl() {
  return Checked("FT_SetFlowControl",
                 Lib.FT_SetFlowControl(DeviceHandle, FlowControl, XonChar, XoffChar));
}

FT_STATUS TD2XX::SetRts() { return Checked("FT_SetRTS", Lib.FT_SetRts(DeviceHandle)); }
FT_STATUS TD2XX::ClrRts() { return Checked("FT_ClrRTS", Lib.FT_ClrRts(DeviceHandle)); }
FT_STATUS TD2XX::SetDtr() { return Checked("FT_SetDTR", Lib.FT_SetDtr(DeviceHandle)); }
FT_STATUS TD2XX::ClrDtr() { return Checked("FT_ClrDTR", Lib.FT_ClrDtr(DeviceHandle)); }

FT_STATUS TD2XX::PurgeRx() {
  return Checked("FT_Purge RX", Lib.FT_Purge(DeviceHandle, platform::FT_PURGE_RX));
}

FT_STATUS TD2XX::PurgeTx() {
  return Checked("FT_Purge TX", Lib.FT_Purge(DeviceHandle, platform::FT_PURGE_TX));
}

FT_STATUS TD2XX::SetTimeouts(uint32_t readMs, uint32_t writeMs) {
  const FT_STATUS status = Lib.FT_SetTimeouts(DeviceHandle, readMs, writeMs);
  // The timeouts are the library's own business: setting them says nothing of the device.
  if (status == platform::FT_OK) return status;
  // Only failures get here. A success passed to Checked would clear the count, and a failing read,
  // a timeout change and a failing read would never add up to a loss.
  return Checked("FT_SetTimeouts", status);
}

FT_STATUS TD2XX::CreateDeviceInfoList() {
  return Checked("FT_CreateDeviceInfoList", Lib.FT_CreateDeviceInfoList(&NumDevices));
}

FT_STATUS TD2XX::GetDeviceInfoList() {
  // Sized from NumDevices, so CreateDeviceInfoList has to run first to set it.
  DeviceInfoList.assign(NumDevices, FT_Device_Info_Node{});
  uint32_t count = NumDevices;
  FT_STATUS status = Lib.FT_GetDeviceInfoList(DeviceInfoList.data(), &count);
  // The library reports how many entries it filled; never more than the list holds.
  if (status == platform::FT_OK && count < DeviceInfoList.size()) DeviceInfoList.resize(count);
  // Keeps the count equal to the list's length: with 3 nodes prepared, a reported 2 leaves both at
  // 2, a reported 5 leaves both at 3.
  NumDevices = static_cast<uint32_t>(DeviceInfoList.size());
  return Checked("FT_GetDeviceInfoList", status);
}

FT_STATUS TD2XX::SetBitMode(uint8_t mask, uint8_t mode) {
  return Checked("FT_SetBitMode ", Lib.FT_SetBitMode(DeviceHandle, mask, mode));
}

}  // namespace sio
