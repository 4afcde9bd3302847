#include "sim/VirtualInterface.h"

// Interim: the interface links but offers no device until the drive lands.
namespace sim {

struct TVirtualInterface::TImpl {};

TVirtualInterface::TVirtualInterface(std::unique_ptr<TImpl> impl) : Impl(std::move(impl)) {}
TVirtualInterface::~TVirtualInterface() = default;

using namespace platform;

FT_STATUS TVirtualInterface::FT_ListDevices(void* arg1, void*, uint32_t) {
  if (arg1 != nullptr) *static_cast<uint32_t*>(arg1) = 0;
  return FT_OK;
}
FT_STATUS TVirtualInterface::FT_Open(int, FT_HANDLE*) { return FT_DEVICE_NOT_FOUND; }
FT_STATUS TVirtualInterface::FT_Close(FT_HANDLE) { return FT_INVALID_HANDLE; }
FT_STATUS TVirtualInterface::FT_Read(FT_HANDLE, void*, uint32_t, uint32_t* n) {
  if (n != nullptr) *n = 0;
  return FT_INVALID_HANDLE;
}
FT_STATUS TVirtualInterface::FT_Write(FT_HANDLE, const void*, uint32_t, uint32_t* n) {
  if (n != nullptr) *n = 0;
  return FT_INVALID_HANDLE;
}
FT_STATUS TVirtualInterface::FT_SetBaudRate(FT_HANDLE, uint32_t) { return FT_INVALID_HANDLE; }
FT_STATUS TVirtualInterface::FT_SetDivisor(FT_HANDLE, uint32_t) { return FT_INVALID_HANDLE; }
FT_STATUS TVirtualInterface::FT_SetDataCharacteristics(FT_HANDLE, uint8_t, uint8_t, uint8_t) {
  return FT_INVALID_HANDLE;
}
FT_STATUS TVirtualInterface::FT_SetFlowControl(FT_HANDLE, uint16_t, uint8_t, uint8_t) {
  return FT_INVALID_HANDLE;
}
FT_STATUS TVirtualInterface::FT_SetRts(FT_HANDLE) { return FT_INVALID_HANDLE; }
FT_STATUS TVirtualInterface::FT_ClrRts(FT_HANDLE) { return FT_INVALID_HANDLE; }
FT_STATUS TVirtualInterface::FT_SetDtr(FT_HANDLE) { return FT_INVALID_HANDLE; }
FT_STATUS TVirtualInterface::FT_ClrDtr(FT_HANDLE) { return FT_INVALID_HANDLE; }
FT_STATUS TVirtualInterface::FT_Purge(FT_HANDLE, uint32_t) { return FT_INVALID_HANDLE; }
FT_STATUS TVirtualInterface::FT_SetTimeouts(FT_HANDLE, uint32_t, uint32_t) {
  return FT_INVALID_HANDLE;
}
FT_STATUS TVirtualInterface::FT_CreateDeviceInfoList(uint32_t* n) {
  if (n != nullptr) *n = 0;
  return FT_OK;
}
FT_STATUS TVirtualInterface::FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE*, uint32_t* n) {
  if (n != nullptr) *n = 0;
  return FT_OK;
}
FT_STATUS TVirtualInterface::FT_SetBitMode(FT_HANDLE, uint8_t, uint8_t) {
  return FT_INVALID_HANDLE;
}

void TVirtualInterface::SetCommandWiring(ui::TCommandLine, bool) {}
std::vector<TTraceEvent> TVirtualInterface::Trace() const { return {}; }
void TVirtualInterface::ClearTrace() {}
double TVirtualInterface::IdealBusTime() const { return 0; }
TLineState TVirtualInterface::Line(uint32_t) const { return {}; }
uint32_t TVirtualInterface::FramesTaken() const { return 0; }

std::string TraceLine(const TTraceEvent& event) { return event.Text; }

std::unique_ptr<TVirtualInterface> CreateVirtualInterface(std::string_view, std::string& error) {
  error = "virtual interface: not available in this build yet";
  return nullptr;
}

}  // namespace sim
