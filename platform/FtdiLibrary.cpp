// What every FTDI library can do with the calls it has: open a device by its serial number.
#include "platform/FtdiLibrary.h"

#include <cstring>
#include <string>
#include <vector>

namespace platform {

FT_STATUS TFtdiLibrary::FT_OpenEx(void* arg1, uint32_t flags, FT_HANDLE* handle) {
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

}  // namespace platform
