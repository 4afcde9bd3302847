// A stand-in for the vendor's D2XX library: exports its FT_* calls with the vendor's own types
// and calling convention and hands each to the FTDI library a test attaches (the virtual
// interface), so that the d2xx backend is exercised exactly as it loads the real library.
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/FtdiLibrary.h"
#include "platform/d2xx/D2xxApi.h"

#if defined(_WIN32)
#define FAKE_EXPORT extern "C" __declspec(dllexport)
#else
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

using namespace platform::d2xx;

namespace {
platform::TFtdiLibrary* gTarget = nullptr;
constexpr FT_STATUS kNoTarget = platform::FT_DEVICE_NOT_FOUND;
}  // namespace

// Not part of the vendor's API: where the calls go.
FAKE_EXPORT void FakeFtd2xxAttach(platform::TFtdiLibrary* target) { gTarget = target; }

FAKE_EXPORT FT_STATUS PELMO_D2XX_API FT_ListDevices(void* arg1, void* arg2, DWORD flags) {
  if (gTarget == nullptr) return kNoTarget;
  uint32_t count = 0;
  const FT_STATUS status = gTarget->FT_ListDevices(&count, arg2, flags);
  if (arg1 != nullptr) *static_cast<DWORD*>(arg1) = count;
  return status;
}

FAKE_EXPORT FT_STATUS PELMO_D2XX_API FT_Open(int deviceNumber, FT_HANDLE* handle) {
  return gTarget == nullptr ? kNoTarget : gTarget->FT_Open(deviceNumber, handle);
}

FAKE_EXPORT FT_STATUS PELMO_D2XX_API FT_OpenEx(void* arg1, DWORD flags, FT_HANDLE* handle) {
  return gTarget == nullptr ? kNoTarget : gTarget->FT_OpenEx(arg1, flags, handle);
}

FAKE_EXPORT FT_STATUS PELMO_D2XX_API FT_Close(FT_HANDLE handle) {
  return gTarget == nullptr ? kNoTarget : gTarget->FT_Close(handle);
}

FAKE_EXPORT FT_STATUS PELMO_D2XX_API FT_Read(FT_HANDLE handle, void* buffer, DWORD bytesToRead,
                                             DWORD* bytesReturned) {
  if (gTarget == nullptr) return kNoTarget;
  uint32_t count = 0;
  const FT_STATUS status = gTarget->FT_Read(handle, buffer, bytesToRead, &count);
  if (bytesReturned != nullptr) *bytesReturned = count;
  return status;
}

FAKE_EXPORT FT_STATUS PELMO_D2XX_API FT_Write(FT_HANDLE handle, void* buffer, DWORD bytesToWrite,
                                              DWORD* bytesWritten) {
  if (gTarget == nullptr) return kNoTarget;
  uint32_t count = 0;
  const FT_STATUS status = gTarget->FT_Write(handle, buffer, bytesToWrite, &count);
  if (bytesWritten != nullptr) *bytesWritten = count;
  return status;
}

FAKE_EXPORT FT_STATUS PELMO_D2XX_API FT_SetBaudRate(FT_HANDLE handle, ULONG baudRate) {
  return gTarget == nullptr ? kNoTarget : gTarget->FT_SetBaudRate(handle, baudRate);
}

// The vendor's parameter is 16 bits: nothing above them can arrive here.
FAKE_EXPORT FT_STATUS PELMO_D2XX_API FT_SetDivisor(FT_HANDLE handle, USHORT divisor) {
  return gTarget == nullptr ? kNoTarget : gTarget->FT_SetDivisor(handle, divisor);
}

FAKE_EXPORT FT_STATUS PELMO_D2XX_API FT_SetDataCharacteristics(FT_HANDLE handle, UCHAR wordLength,
                                                               UCHAR stopBits, UCHAR parity) {
  return gTarget == nullptr
             ? kNoTarget
             : gTarget->FT_SetDataCharacteristics(handle, wordLength, stopBits, parity);
}

FAKE_EXPORT FT_STATUS PELMO_D2XX_API FT_SetFlowControl(FT_HANDLE handle, USHORT flowControl,
                                                       UCHAR xon, UCHAR xoff) {
  return gTarget == nullptr ? kNoTarget
                            : gTarget->FT_SetFlowControl(handle, flowControl, xon, xoff);
}

FAKE_EXPORT FT_STATUS PELMO_D2XX_API FT_SetRts(FT_HANDLE handle) {
  return gTarget == nullptr ? kNoTarget : gTarget->FT_SetRts(handle);
}

FAKE_EXPORT FT_STATUS PELMO_D2XX_API FT_ClrRts(FT_HANDLE handle) {
  return gTarget == nullptr ? kNoTarget : gTarget->FT_ClrRts(handle);
}

FAKE_EXPORT FT_STATUS PELMO_D2XX_API FT_SetDtr(FT_HANDLE handle) {
  return gTarget == nullptr ? kNoTarget : gTarget->FT_SetDtr(handle);
}

FAKE_EXPORT FT_STATUS PELMO_D2XX_API FT_ClrDtr(FT_HANDLE handle) {
  return gTarget == nullptr ? kNoTarget : gTarget->FT_ClrDtr(handle);
}

FAKE_EXPORT FT_STATUS PELMO_D2XX_API FT_Purge(FT_HANDLE handle, ULONG mask) {
  return gTarget == nullptr ? kNoTarget : gTarget->FT_Purge(handle, mask);
}

FAKE_EXPORT FT_STATUS PELMO_D2XX_API FT_SetTimeouts(FT_HANDLE handle, ULONG readTimeout,
                                                    ULONG writeTimeout) {
  return gTarget == nullptr ? kNoTarget
                            : gTarget->FT_SetTimeouts(handle, readTimeout, writeTimeout);
}

FAKE_EXPORT FT_STATUS PELMO_D2XX_API FT_CreateDeviceInfoList(DWORD* numDevices) {
  if (gTarget == nullptr) return kNoTarget;
  uint32_t count = 0;
  const FT_STATUS status = gTarget->FT_CreateDeviceInfoList(&count);
  if (numDevices != nullptr) *numDevices = count;
  return status;
}

FAKE_EXPORT FT_STATUS PELMO_D2XX_API FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list,
                                                          DWORD* numDevices) {
  if (gTarget == nullptr) return kNoTarget;
  if (list == nullptr || numDevices == nullptr) return platform::FT_INVALID_PARAMETER;
  std::vector<platform::FT_DEVICE_LIST_INFO_NODE> nodes(*numDevices);
  uint32_t count = *numDevices;
  const FT_STATUS status = gTarget->FT_GetDeviceInfoList(nodes.data(), &count);
  count = std::min<uint32_t>(count, *numDevices);
  for (uint32_t i = 0; i < count; ++i) {
    list[i].Flags = nodes[i].Flags;
    list[i].Type = nodes[i].Type;
    list[i].ID = nodes[i].ID;
    list[i].LocId = nodes[i].LocId;
    std::memcpy(list[i].SerialNumber, nodes[i].SerialNumber, sizeof list[i].SerialNumber);
    std::memcpy(list[i].Description, nodes[i].Description, sizeof list[i].Description);
    list[i].ftHandle = nodes[i].ftHandle;
  }
  *numDevices = count;
  return status;
}

FAKE_EXPORT FT_STATUS PELMO_D2XX_API FT_SetBitMode(FT_HANDLE handle, UCHAR mask, UCHAR mode) {
  return gTarget == nullptr ? kNoTarget : gTarget->FT_SetBitMode(handle, mask, mode);
}
