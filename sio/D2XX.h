#pragma once
// The program's only contact with the FTDI library: one operation per library call, over one set
// of module state (the open device's handle, the device list, the line settings, the 64 KiB
// transfer buffers). Every failed call shows an error box naming the call, then hands the status
// back. Trap: Close leaves DeviceHandle as it was; only the next successful open replaces it.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/FtdiLibrary.h"

namespace sio::D2XX {

using platform::FT_HANDLE;
using platform::FT_STATUS;
using FT_Device_Info_Node = platform::FT_DEVICE_LIST_INFO_NODE;

inline constexpr uint32_t BufferSize = 65536;

extern FT_HANDLE DeviceHandle;
extern uint32_t NumDevices;
extern std::vector<FT_Device_Info_Node> DeviceInfoList;
extern uint32_t BaudRate;
extern uint8_t WordLength;
extern uint8_t StopBits;
extern uint8_t Parity;
extern uint16_t FlowControl;
extern uint8_t XonChar;
extern uint8_t XoffChar;
extern std::array<uint8_t, BufferSize> InBuffer;
extern std::array<uint8_t, BufferSize> OutBuffer;

// The error box's text for a failed call: the label and the status's text; empty above 17.
std::string FTErrorText(const std::string& label, FT_STATUS status);
// Shows FTErrorText in an error box; nothing for FT_OK.
void ReportFTError(const std::string& label, FT_STATUS status);

// A text member of a device-list entry: up to its first NUL or the member's end.
template <std::size_t N>
std::string NodeText(const char (&text)[N]) {
  std::size_t length = 0;
  while (length < N && text[length] != '\0') ++length;
  return std::string(text, length);
}

FT_STATUS GetFTDeviceCount();
FT_STATUS Open();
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

}  // namespace sio::D2XX
