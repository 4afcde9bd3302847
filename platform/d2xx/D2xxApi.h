#pragma once
// The vendor's D2XX C API as its published documentation gives it: the integer widths of each
// platform (ULONG and DWORD are 32 bits everywhere the library exists), the Windows calling
// convention, the device-list node and the signatures of the calls the program makes.
// Trap: FT_SetDivisor takes 16 bits, one fewer than an FTDI divisor code can need.

#if defined(_WIN32)
#define PELMO_D2XX_API __stdcall
#else
#define PELMO_D2XX_API
#endif

namespace platform::d2xx {

#if defined(_WIN32)
using ULONG = unsigned long;
using DWORD = unsigned long;
#else
using ULONG = unsigned int;
using DWORD = unsigned int;
#endif
using USHORT = unsigned short;
using UCHAR = unsigned char;
using FT_HANDLE = void*;
using FT_STATUS = ULONG;

struct FT_DEVICE_LIST_INFO_NODE {
  ULONG Flags;
  ULONG Type;
  ULONG ID;
  DWORD LocId;
  char SerialNumber[16];
  char Description[64];
  FT_HANDLE ftHandle;
};

extern "C" {
using PFT_ListDevices = FT_STATUS(PELMO_D2XX_API*)(void* arg1, void* arg2, DWORD flags);
using PFT_Open = FT_STATUS(PELMO_D2XX_API*)(int deviceNumber, FT_HANDLE* handle);
using PFT_OpenEx = FT_STATUS(PELMO_D2XX_API*)(void* arg1, DWORD flags, FT_HANDLE* handle);
using PFT_Close = FT_STATUS(PELMO_D2XX_API*)(FT_HANDLE handle);
using PFT_Read = FT_STATUS(PELMO_D2XX_API*)(FT_HANDLE handle, void* buffer, DWORD bytesToRead,
                                            DWORD* bytesReturned);
using PFT_Write = FT_STATUS(PELMO_D2XX_API*)(FT_HANDLE handle, void* buffer, DWORD bytesToWrite,
                                             DWORD* bytesWritten);
using PFT_SetBaudRate = FT_STATUS(PELMO_D2XX_API*)(FT_HANDLE handle, ULONG baudRate);
using PFT_SetDivisor = FT_STATUS(PELMO_D2XX_API*)(FT_HANDLE handle, USHORT divisor);
using PFT_SetDataCharacteristics = FT_STATUS(PELMO_D2XX_API*)(FT_HANDLE handle, UCHAR wordLength,
                                                              UCHAR stopBits, UCHAR parity);
using PFT_SetFlowControl = FT_STATUS(PELMO_D2XX_API*)(FT_HANDLE handle, USHORT flowControl,
                                                      UCHAR xon, UCHAR xoff);
using PFT_Line = FT_STATUS(PELMO_D2XX_API*)(FT_HANDLE handle);
using PFT_Purge = FT_STATUS(PELMO_D2XX_API*)(FT_HANDLE handle, ULONG mask);
using PFT_SetTimeouts = FT_STATUS(PELMO_D2XX_API*)(FT_HANDLE handle, ULONG readTimeout,
                                                   ULONG writeTimeout);
using PFT_CreateDeviceInfoList = FT_STATUS(PELMO_D2XX_API*)(DWORD* numDevices);
using PFT_GetDeviceInfoList = FT_STATUS(PELMO_D2XX_API*)(FT_DEVICE_LIST_INFO_NODE* list,
                                                         DWORD* numDevices);
using PFT_SetBitMode = FT_STATUS(PELMO_D2XX_API*)(FT_HANDLE handle, UCHAR mask, UCHAR mode);
}

}  // namespace platform::d2xx
