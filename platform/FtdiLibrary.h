#pragma once
// The FT_* calls the program makes of an FTDI USB-serial interface, declared by us from the
// vendor's published D2XX API: names, status values, the device-list node. One process-wide
// instance, chosen at start-up (libftdi1, the vendor's library loaded at run time, the virtual
// interface of sim/).
// Trap: FT_Read returns FT_OK also when the read timeout ran out before n bytes came; the
// shortfall shows only in the returned count.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace platform {

using FT_STATUS = uint32_t;
using FT_HANDLE = void*;

enum : FT_STATUS {
  FT_OK = 0,
  FT_INVALID_HANDLE = 1,
  FT_DEVICE_NOT_FOUND = 2,
  FT_DEVICE_NOT_OPENED = 3,
  FT_IO_ERROR = 4,
  FT_INSUFFICIENT_RESOURCES = 5,
  FT_INVALID_PARAMETER = 6,
  FT_INVALID_BAUD_RATE = 7,
  FT_DEVICE_NOT_OPENED_FOR_ERASE = 8,
  FT_DEVICE_NOT_OPENED_FOR_WRITE = 9,
  FT_FAILED_TO_WRITE_DEVICE = 10,
  FT_EEPROM_READ_FAILED = 11,
  FT_EEPROM_WRITE_FAILED = 12,
  FT_EEPROM_ERASE_FAILED = 13,
  FT_EEPROM_NOT_PRESENT = 14,
  FT_EEPROM_NOT_PROGRAMMED = 15,
  FT_INVALID_ARGS = 16,
  FT_NOT_SUPPORTED = 17,
  FT_OTHER_ERROR = 18,
};

inline constexpr uint32_t FT_LIST_NUMBER_ONLY = 0x80000000;
inline constexpr uint32_t FT_OPEN_BY_SERIAL_NUMBER = 1;
inline constexpr uint32_t FT_PURGE_RX = 1;
inline constexpr uint32_t FT_PURGE_TX = 2;
inline constexpr uint8_t FT_BITS_8 = 8;
inline constexpr uint8_t FT_STOP_BITS_1 = 0;
inline constexpr uint8_t FT_PARITY_NONE = 0;
inline constexpr uint16_t FT_FLOW_NONE = 0x0000;
inline constexpr uint8_t FT_BITMODE_RESET = 0x00;
inline constexpr uint8_t FT_BITMODE_CBUS_BITBANG = 0x20;

// One entry of the device information list, laid out as the vendor's FT_DEVICE_LIST_INFO_NODE.
// SerialNumber and Description end at their first NUL or at the member's end: read them with
// NodeText, never as C strings.
struct FT_DEVICE_LIST_INFO_NODE {
  uint32_t Flags;
  uint32_t Type;
  uint32_t ID;  // USB vendor ID << 16 | product ID
  uint32_t LocId;
  char SerialNumber[16];
  char Description[64];
  FT_HANDLE ftHandle;
};

class TFtdiLibrary {
 public:
  virtual ~TFtdiLibrary() = default;

  // Only the FT_LIST_NUMBER_ONLY form: arg1 receives the device count (uint32_t).
  virtual FT_STATUS FT_ListDevices(void* arg1, void* arg2, uint32_t flags) = 0;
  virtual FT_STATUS FT_Open(int deviceNumber, FT_HANDLE* handle) = 0;
  // Only the FT_OPEN_BY_SERIAL_NUMBER form: arg1 is the serial number, a NUL-terminated text.
  // By default the device of the information list with that serial number is opened by its
  // index; a library with a call of its own uses it instead.
  // Trap: defined here, not in a .cpp: a virtual defined out of line would be the class's key
  // function, and a library that only calls through the class (the D2XX stand-in of the tests)
  // would then miss its type information under UBSan's vptr check.
  virtual FT_STATUS FT_OpenEx(void* arg1, uint32_t flags, FT_HANDLE* handle) {
    if (arg1 == nullptr || handle == nullptr || flags != FT_OPEN_BY_SERIAL_NUMBER) {
      return FT_INVALID_PARAMETER;
    }
    const std::string serial(static_cast<const char*>(arg1));
    uint32_t count = 0;
    if (const FT_STATUS status = FT_CreateDeviceInfoList(&count); status != FT_OK) return status;
    std::vector<FT_DEVICE_LIST_INFO_NODE> list(count);
    if (count != 0) {
      if (const FT_STATUS status = FT_GetDeviceInfoList(list.data(), &count); status != FT_OK) {
        return status;
      }
    }
    for (uint32_t i = 0; i < count && i < list.size(); ++i) {
      const char* text = list[i].SerialNumber;
      // The member ends at its first NUL or at its end.
      const std::string number(text, strnlen(text, sizeof list[i].SerialNumber));
      if (number == serial) return FT_Open(static_cast<int>(i), handle);
    }
    return FT_DEVICE_NOT_FOUND;
  }
  virtual FT_STATUS FT_Close(FT_HANDLE handle) = 0;
  // Returns after n bytes or when the read timeout ran out, FT_OK either way.
  virtual FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, uint32_t bytesToRead,
                            uint32_t* bytesReturned) = 0;
  virtual FT_STATUS FT_Write(FT_HANDLE handle, const void* buffer, uint32_t bytesToWrite,
                             uint32_t* bytesWritten) = 0;
  virtual FT_STATUS FT_SetBaudRate(FT_HANDLE handle, uint32_t baudRate) = 0;
  // The raw divisor code: integer part in bits 0..13, sub-integer code in bits 14..16.
  // Wider than the vendor's 16-bit parameter so that every code reaches the chip.
  virtual FT_STATUS FT_SetDivisor(FT_HANDLE handle, uint32_t divisorCode) = 0;
  virtual FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, uint8_t wordLength,
                                              uint8_t stopBits, uint8_t parity) = 0;
  virtual FT_STATUS FT_SetFlowControl(FT_HANDLE handle, uint16_t flowControl, uint8_t xon,
                                      uint8_t xoff) = 0;
  virtual FT_STATUS FT_SetRts(FT_HANDLE handle) = 0;
  virtual FT_STATUS FT_ClrRts(FT_HANDLE handle) = 0;
  virtual FT_STATUS FT_SetDtr(FT_HANDLE handle) = 0;
  virtual FT_STATUS FT_ClrDtr(FT_HANDLE handle) = 0;
  virtual FT_STATUS FT_Purge(FT_HANDLE handle, uint32_t mask) = 0;
  virtual FT_STATUS FT_SetTimeouts(FT_HANDLE handle, uint32_t readTimeout,
                                   uint32_t writeTimeout) = 0;
  virtual FT_STATUS FT_CreateDeviceInfoList(uint32_t* numDevices) = 0;
  // list must hold *numDevices entries (the count from FT_CreateDeviceInfoList).
  virtual FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, uint32_t* numDevices) = 0;
  virtual FT_STATUS FT_SetBitMode(FT_HANDLE handle, uint8_t mask, uint8_t mode) = 0;

  // What the last failing call knew about its failure beyond its status (a port's own reason,
  // say), or empty; reading it clears it. Not one of the vendor's calls.
  virtual std::string TakeErrorText() { return {}; }
};

TFtdiLibrary& Ftdi();
// Installs the process-wide instance; the caller keeps it alive.
void SetFtdi(TFtdiLibrary* library);

}  // namespace platform
