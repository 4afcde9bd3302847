#include "platform/d2xx/D2xxLibrary.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#include "platform/d2xx/D2xxApi.h"

#if defined(_WIN32)
#include <windows.h>

#include "platform/win32/Text.h"
#else
#include <dlfcn.h>
#endif

namespace platform {

namespace {

using d2xx::DWORD;
using d2xx::ULONG;
using d2xx::USHORT;

// The loaded library, unloaded when the backend goes.
class TModule {
 public:
  bool Load(const std::string& path, std::string& error) {
#if defined(_WIN32)
    // The name is UTF-8, as every path of the program.
    Handle = ::LoadLibraryW(win32::Widen(path).c_str());
    if (Handle == nullptr) {
      error = "cannot load the FTDI D2XX library " + path + " (Windows error " +
              std::to_string(::GetLastError()) + ")";
      return false;
    }
#else
    Handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (Handle == nullptr) {
      // dlerror's text names the file already.
      const char* reason = ::dlerror();
      error = "cannot load the FTDI D2XX library: " +
              std::string(reason != nullptr ? reason : path + ": unknown error");
      return false;
    }
#endif
    return true;
  }

  void* Symbol(const char* name) const {
#if defined(_WIN32)
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(Handle), name));
#else
    return ::dlsym(Handle, name);
#endif
  }

  ~TModule() {
    if (Handle == nullptr) return;
#if defined(_WIN32)
    ::FreeLibrary(static_cast<HMODULE>(Handle));
#else
    ::dlclose(Handle);
#endif
  }

 private:
#if defined(_WIN32)
  HMODULE Handle = nullptr;
#else
  void* Handle = nullptr;
#endif
};

// FTDI's sub-integer codes 0 to 7, in eighths.
constexpr uint32_t kSubIntegerEighths[8] = {0, 4, 2, 1, 3, 5, 6, 7};

class TD2xxLibrary final : public TFtdiLibrary {
 public:
  bool Load(const std::string& path, std::string& error) {
    if (!Module.Load(path, error)) return false;
    bool complete = true;
    auto bind = [&](auto& function, const char* name) {
      function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(Module.Symbol(name));
      if (function == nullptr && complete) {
        error = "the FTDI D2XX library " + path + " has no " + name;
        complete = false;
      }
    };
    bind(ListDevices, "FT_ListDevices");
    bind(OpenDevice, "FT_Open");
    bind(OpenDeviceEx, "FT_OpenEx");
    bind(CloseDevice, "FT_Close");
    bind(ReadDevice, "FT_Read");
    bind(WriteDevice, "FT_Write");
    bind(SetBaudRateCall, "FT_SetBaudRate");
    bind(SetDivisorCall, "FT_SetDivisor");
    bind(SetDataCharacteristicsCall, "FT_SetDataCharacteristics");
    bind(SetFlowControlCall, "FT_SetFlowControl");
    bind(SetRtsCall, "FT_SetRts");
    bind(ClrRtsCall, "FT_ClrRts");
    bind(SetDtrCall, "FT_SetDtr");
    bind(ClrDtrCall, "FT_ClrDtr");
    bind(PurgeCall, "FT_Purge");
    bind(SetTimeoutsCall, "FT_SetTimeouts");
    bind(CreateDeviceInfoListCall, "FT_CreateDeviceInfoList");
    bind(GetDeviceInfoListCall, "FT_GetDeviceInfoList");
    bind(SetBitModeCall, "FT_SetBitMode");
    return complete;
  }

  FT_STATUS FT_ListDevices(void* arg1, void* /*arg2*/, uint32_t flags) override {
    if (flags != FT_LIST_NUMBER_ONLY || arg1 == nullptr) return FT_INVALID_PARAMETER;
    DWORD count = 0;
    const FT_STATUS status = ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY);
    *static_cast<uint32_t*>(arg1) = static_cast<uint32_t>(count);
    return status;
  }

  FT_STATUS FT_Open(int deviceNumber, platform::FT_HANDLE* handle) override {
    return OpenDevice(deviceNumber, handle);
  }

  FT_STATUS FT_OpenEx(void* arg1, uint32_t flags, platform::FT_HANDLE* handle) override {
    return OpenDeviceEx(arg1, flags, handle);
  }

  FT_STATUS FT_Close(platform::FT_HANDLE handle) override { return CloseDevice(handle); }

  FT_STATUS FT_Read(platform::FT_HANDLE handle, void* buffer, uint32_t bytesToRead,
                    uint32_t* bytesReturned) override {
    DWORD count = 0;
    const FT_STATUS status = ReadDevice(handle, buffer, bytesToRead, &count);
    if (bytesReturned != nullptr) *bytesReturned = static_cast<uint32_t>(count);
    return status;
  }

  FT_STATUS FT_Write(platform::FT_HANDLE handle, const void* buffer, uint32_t bytesToWrite,
                     uint32_t* bytesWritten) override {
    DWORD count = 0;
    // The vendor declares the buffer writable; it only reads it.
    const FT_STATUS status = WriteDevice(handle, const_cast<void*>(buffer), bytesToWrite, &count);
    if (bytesWritten != nullptr) *bytesWritten = static_cast<uint32_t>(count);
    return status;
  }

  FT_STATUS FT_SetBaudRate(platform::FT_HANDLE handle, uint32_t baudRate) override {
    return SetBaudRateCall(handle, baudRate);
  }

  FT_STATUS FT_SetDivisor(platform::FT_HANDLE handle, uint32_t divisorCode) override {
    if (divisorCode <= 0xFFFF) return SetDivisorCall(handle, static_cast<USHORT>(divisorCode));
    if (divisorCode > 0x1FFFF) return FT_INVALID_PARAMETER;
    // Bit 16 does not fit the vendor's parameter: ask for the rate the code stands for and let
    // the library find the divisor, which for these rates is the code's own.
    const double divisor =
        (divisorCode & 0x3FFF) + kSubIntegerEighths[(divisorCode >> 14) & 7] / 8.0;
    return SetBaudRateCall(handle, static_cast<ULONG>(std::lround(3000000.0 / divisor)));
  }

  FT_STATUS FT_SetDataCharacteristics(platform::FT_HANDLE handle, uint8_t wordLength,
                                      uint8_t stopBits, uint8_t parity) override {
    return SetDataCharacteristicsCall(handle, wordLength, stopBits, parity);
  }

  FT_STATUS FT_SetFlowControl(platform::FT_HANDLE handle, uint16_t flowControl, uint8_t xon,
                              uint8_t xoff) override {
    return SetFlowControlCall(handle, flowControl, xon, xoff);
  }

  FT_STATUS FT_SetRts(platform::FT_HANDLE handle) override { return SetRtsCall(handle); }
  FT_STATUS FT_ClrRts(platform::FT_HANDLE handle) override { return ClrRtsCall(handle); }
  FT_STATUS FT_SetDtr(platform::FT_HANDLE handle) override { return SetDtrCall(handle); }
  FT_STATUS FT_ClrDtr(platform::FT_HANDLE handle) override { return ClrDtrCall(handle); }

  FT_STATUS FT_Purge(platform::FT_HANDLE handle, uint32_t mask) override {
    return PurgeCall(handle, mask);
  }

  FT_STATUS FT_SetTimeouts(platform::FT_HANDLE handle, uint32_t readTimeout,
                           uint32_t writeTimeout) override {
    return SetTimeoutsCall(handle, readTimeout, writeTimeout);
  }

  FT_STATUS FT_CreateDeviceInfoList(uint32_t* numDevices) override {
    if (numDevices == nullptr) return FT_INVALID_PARAMETER;
    DWORD count = 0;
    const FT_STATUS status = CreateDeviceInfoListCall(&count);
    *numDevices = static_cast<uint32_t>(count);
    return status;
  }

  FT_STATUS FT_GetDeviceInfoList(platform::FT_DEVICE_LIST_INFO_NODE* list,
                                 uint32_t* numDevices) override {
    if (list == nullptr || numDevices == nullptr) return FT_INVALID_PARAMETER;
    std::vector<d2xx::FT_DEVICE_LIST_INFO_NODE> nodes(*numDevices);
    DWORD count = *numDevices;
    const FT_STATUS status = GetDeviceInfoListCall(nodes.data(), &count);
    const uint32_t filled = std::min(static_cast<uint32_t>(count), *numDevices);
    for (uint32_t i = 0; i < filled; ++i) {
      platform::FT_DEVICE_LIST_INFO_NODE& ours = list[i];
      ours.Flags = static_cast<uint32_t>(nodes[i].Flags);
      ours.Type = static_cast<uint32_t>(nodes[i].Type);
      ours.ID = static_cast<uint32_t>(nodes[i].ID);
      ours.LocId = static_cast<uint32_t>(nodes[i].LocId);
      std::memcpy(ours.SerialNumber, nodes[i].SerialNumber, sizeof ours.SerialNumber);
      std::memcpy(ours.Description, nodes[i].Description, sizeof ours.Description);
      ours.ftHandle = nodes[i].ftHandle;
    }
    *numDevices = filled;
    return status;
  }

  FT_STATUS FT_SetBitMode(platform::FT_HANDLE handle, uint8_t mask, uint8_t mode) override {
    return SetBitModeCall(handle, mask, mode);
  }

 private:
  TModule Module;
  d2xx::PFT_ListDevices ListDevices = nullptr;
  d2xx::PFT_Open OpenDevice = nullptr;
  d2xx::PFT_OpenEx OpenDeviceEx = nullptr;
  d2xx::PFT_Close CloseDevice = nullptr;
  d2xx::PFT_Read ReadDevice = nullptr;
  d2xx::PFT_Write WriteDevice = nullptr;
  d2xx::PFT_SetBaudRate SetBaudRateCall = nullptr;
  d2xx::PFT_SetDivisor SetDivisorCall = nullptr;
  d2xx::PFT_SetDataCharacteristics SetDataCharacteristicsCall = nullptr;
  d2xx::PFT_SetFlowControl SetFlowControlCall = nullptr;
  d2xx::PFT_Line SetRtsCall = nullptr;
  d2xx::PFT_Line ClrRtsCall = nullptr;
  d2xx::PFT_Line SetDtrCall = nullptr;
  d2xx::PFT_Line ClrDtrCall = nullptr;
  d2xx::PFT_Purge PurgeCall = nullptr;
  d2xx::PFT_SetTimeouts SetTimeoutsCall = nullptr;
  d2xx::PFT_CreateDeviceInfoList CreateDeviceInfoListCall = nullptr;
  d2xx::PFT_GetDeviceInfoList GetDeviceInfoListCall = nullptr;
  d2xx::PFT_SetBitMode SetBitModeCall = nullptr;
};

}  // namespace

std::string DefaultD2xxLibraryName() {
#if defined(_WIN32)
  return "FTD2XX.DLL";
#elif defined(__APPLE__)
  return "libftd2xx.dylib";
#else
  return "libftd2xx.so";
#endif
}

std::unique_ptr<TFtdiLibrary> LoadD2xxLibrary(const std::string& path, std::string& error) {
  auto library = std::make_unique<TD2xxLibrary>();
  if (!library->Load(path.empty() ? DefaultD2xxLibraryName() : path, error)) return nullptr;
  error.clear();
  return library;
}

}  // namespace platform
