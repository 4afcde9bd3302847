#pragma once
// TD2XX: the program's only contact with an FTDI library, one object per interface: one
// operation per library call, over that interface's state (the open device's handle, the device
// list, the line settings, the 64 KiB transfer buffers). Every failed call is handed to the
// error report with its label, then its status goes back to the caller; the application decides
// how the report is shown (an error box). A device that goes away (two calls in a row on the
// open device failing as a pulled device's do) is reported once, by its first failure; nothing
// more is reported until an open succeeds again.
// Trap: Close leaves DeviceHandle as it was; only the next successful open replaces it.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/FtdiLibrary.h"

namespace sio {

using platform::FT_HANDLE;
using platform::FT_STATUS;
using FT_Device_Info_Node = platform::FT_DEVICE_LIST_INFO_NODE;

// The error box's text for a failed call: the label and the status's text; empty above 17.
std::string FTErrorText(const std::string& label, FT_STATUS status);

// A text member of a device-list entry: up to its first NUL or the member's end.
template <std::size_t N>
std::string NodeText(const char (&text)[N]) {
  std::size_t length = 0;
  while (length < N && text[length] != '\0') ++length;
  return std::string(text, length);
}

class TD2XX {
 public:
  static constexpr uint32_t kBufferSize = 65536;
  // Gets the text of every failed call (FTErrorText of its label and status).
  using TErrorReport = std::function<void(const std::string& text)>;

  // library stays the caller's and must outlive the object. Without a report, failures are
  // only seen in the statuses.
  explicit TD2XX(platform::TFtdiLibrary& library, TErrorReport report = nullptr);

  // Hands FTErrorText to the error report (or the library's own reason for the failure, when it
  // has one); nothing for FT_OK.
  void ReportFTError(const std::string& label, FT_STATUS status) const;

  // The open device has gone away; calls still go to the library, but their failures are no
  // longer reported until the device is closed (or an open succeeds).
  bool DeviceLost() const { return Lost; }

  FT_STATUS GetFTDeviceCount();
  FT_STATUS Open();
  // Opens the device with this serial number (FT_OpenEx), wherever it stands in the list.
  FT_STATUS OpenBySerial(const std::string& serial);
  FT_STATUS Close();
  // Reads up to n bytes (at most BufferSize) into InBuffer; returns the count received.
  uint32_t Read(uint32_t n);
  // Sends the first n bytes (at most BufferSize) of OutBuffer; returns the count sent.
  uint32_t Write(uint32_t n);
  FT_STATUS SetBaudRate();
  FT_STATUS SetDivisor(uint32_t divisorCode);
  FT_STATUS SetDataCharacteristics();
  FT_STATUS SetFlowControl();
  FT_STATUS SetRts();
  FT_STATUS ClrRts();
  FT_STATUS SetDtr();
  FT_STATUS ClrDtr();
  FT_STATUS PurgeRx();
  FT_STATUS PurgeTx();
  FT_STATUS SetTimeouts(uint32_t readMs, uint32_t writeMs);
  FT_STATUS CreateDeviceInfoList();
  FT_STATUS GetDeviceInfoList();
  FT_STATUS SetBitMode(uint8_t mask, uint8_t mode);

  platform::TFtdiLibrary& Library() const { return Lib; }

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
  std::vector<uint8_t> InBuffer;   // BufferSize bytes
  std::vector<uint8_t> OutBuffer;  // BufferSize bytes

 private:
  // Counts the failures that a pulled device gives and reports the status unless the device is
  // lost; the status comes back.
  FT_STATUS Checked(const char* label, FT_STATUS status);

  platform::TFtdiLibrary& Lib;
  TErrorReport Report;
  bool Lost = false;
  int GoneInARow = 0;  // calls on the open device in a row that failed as a pulled device's do
};

}  // namespace sio
