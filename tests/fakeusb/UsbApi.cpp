// The libusb-1.0 calls that libftdi1 1.5 makes (and the few the program makes itself), over the
// chips FAKEUSB puts on a bus of their own. Loaded with LD_PRELOAD in front of the program and
// the real libraries, these definitions are the ones libftdi1 and the program reach; the
// prototypes are those of the installed libusb.h.
// Devices, handles and contexts are objects of ours; a device object stays valid while anyone
// holds a reference, and a pulled device's handles fail every call but close with
// LIBUSB_ERROR_NO_DEVICE. A replugged device is a new object with a new address.
#include <libusb.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/System.h"
#include "sim/VirtualInterface.h"
#include "tests/fakeusb/Chip.h"
#include "tests/fakeusb/Config.h"
#include "tests/fakeusb/FarEnd.h"

#define FAKEUSB_EXPORT extern "C" __attribute__((visibility("default")))

namespace fakeusb {
struct TPort;
}

struct libusb_context {
  int Unused = 0;
};

struct libusb_device {
  fakeusb::TPort* Port = nullptr;
  uint8_t Bus = 1;
  uint8_t Address = 0;
  int Refs = 1;
  bool Gone = false;  // pulled out
};

struct libusb_device_handle {
  libusb_device* Device = nullptr;
  bool AutoDetach = false;
  std::set<int> Claimed;
};

namespace fakeusb {

using platform::TClockPoint;

// One chip on the bus, present or pulled out, with the kernel's serial driver per channel.
struct TPort {
  TDeviceConfig Config;
  std::unique_ptr<TChip> Chip;
  libusb_device* Device = nullptr;  // the device object on the bus now; nullptr while pulled
  bool Unplugged = false;           // the unplug has happened (it happens once)
  TClockPoint PulledAt;
  std::vector<libusb_device_handle*> ClaimedBy;   // per channel
  std::vector<bool> KernelDriver;                 // per channel: the serial driver has it
  std::vector<libusb_device_handle*> DetachedBy;  // per channel: reattach on release
  std::ofstream Log;
};

namespace {

class TBus {
 public:
  std::recursive_mutex Mutex;

  void Load() {
    Loaded = platform::Now();
    const char* text = std::getenv("FAKEUSB");
    std::string error;
    if (text != nullptr && !ParseFakeUsb(text, Configs, error)) {
      std::fprintf(stderr, "fakeusb: %s\n", error.c_str());
      Configs.clear();
    }
  }

  // The chips and their serial sides, made at the first call that looks at the bus.
  void Build() {
    if (Built) return;
    Built = true;
    std::vector<std::unique_ptr<TPort>> ports;
    for (TDeviceConfig& config : Configs) {
      auto port = std::make_unique<TPort>();
      const TChipModel& model = Model(config.Chip);
      std::vector<std::unique_ptr<TFarEnd>> farEnds;
      if (!config.PtyPath.empty()) {
        farEnds.push_back(CreateTtyFarEnd(config.PtyPath));
      } else {
        std::string error;
        auto interface = sim::CreateVirtualInterface(config.VirtualOptions, error);
        if (interface == nullptr) {
          // One device that cannot be made leaves the bus empty, as a mistake in FAKEUSB does.
          std::fprintf(stderr, "fakeusb: FAKEUSB device %zu: %s\n", ports.size() + 1,
                       error.c_str());
          return;
        }
        interface->SetCommandWiring(config.Wiring);
        farEnds.push_back(CreateVirtualFarEnd(std::move(interface)));
      }
      port->Chip = std::make_unique<TChip>(
          config.Chip, TChipStrings{config.Manufacturer, config.Description, config.Serial},
          std::move(farEnds));
      TTransferFaults faults;
      faults.LateInMs = config.LateIn.Ms;
      faults.LateInNth = config.LateIn.Nth;
      faults.LateOutMs = config.LateOut.Ms;
      faults.LateOutNth = config.LateOut.Nth;
      faults.ShortInNth = config.ShortIn;
      faults.ShortOutNth = config.ShortOut;
      faults.ByteBudget = config.UnplugBytes;
      port->Chip->SetFaults(faults);
      if (!config.LogPath.empty()) {
        port->Log.open(config.LogPath, std::ios::app);
        TPort* raw = port.get();
        port->Chip->SetLog([this, raw](const std::string& line) { Say(*raw, line); });
      }
      port->ClaimedBy.assign(model.Channels, nullptr);
      port->DetachedBy.assign(model.Channels, nullptr);
      port->Config = config;
      ports.push_back(std::move(port));
    }
    Ports = std::move(ports);
    for (auto& port : Ports) Plug(*port);
  }

  // What is due now: an unplug at its time or by the chip's doing, a replug.
  void Service() {
    const TClockPoint now = platform::Now();
    for (auto& port : Ports) {
      const TDeviceConfig& c = port->Config;
      if (port->Device != nullptr && !port->Unplugged &&
          ((c.UnplugSeconds >= 0 &&
            now >= Loaded + std::chrono::duration_cast<TClockPoint::duration>(
                                std::chrono::duration<double>(c.UnplugSeconds))) ||
           port->Chip->WantsUnplug())) {
        Unplug(*port);
      }
      if (port->Device == nullptr && port->Unplugged && c.ReplugSeconds >= 0 &&
          now >= port->PulledAt + std::chrono::duration_cast<TClockPoint::duration>(
                                      std::chrono::duration<double>(c.ReplugSeconds))) {
        Plug(*port);
      }
    }
  }

  std::vector<libusb_device*> Present() {
    Build();
    Service();
    std::vector<libusb_device*> devices;
    for (auto& port : Ports) {
      if (port->Device != nullptr) devices.push_back(port->Device);
    }
    return devices;
  }

  void Ref(libusb_device* device) { ++device->Refs; }

  void Unref(libusb_device* device) {
    if (--device->Refs > 0) return;
    Devices.erase(device);
  }

  // Every call on a handle starts here: nullptr for a handle that can go on, else the error.
  int Enter(libusb_device_handle* handle, TPort*& port) {
    if (handle == nullptr || Handles.count(handle) == 0) return LIBUSB_ERROR_INVALID_PARAM;
    Service();
    if (handle->Device->Gone) return LIBUSB_ERROR_NO_DEVICE;
    port = handle->Device->Port;
    return LIBUSB_SUCCESS;
  }

  int Claim(libusb_device_handle* handle, TPort& port, int channel) {
    if (channel < 0 || static_cast<size_t>(channel) >= port.ClaimedBy.size()) {
      return LIBUSB_ERROR_NOT_FOUND;
    }
    const auto i = static_cast<size_t>(channel);
    if (port.ClaimedBy[i] == handle) return LIBUSB_SUCCESS;
    if (port.ClaimedBy[i] != nullptr) return LIBUSB_ERROR_BUSY;
    if (port.KernelDriver[i]) {
      if (!handle->AutoDetach || port.Config.DetachFails) {
        Say(port, "interface " + std::to_string(channel) + " held by the kernel's driver");
        errno = EBUSY;
        return LIBUSB_ERROR_BUSY;
      }
      port.KernelDriver[i] = false;
      port.DetachedBy[i] = handle;
    }
    if (!port.Chip->Start(channel)) return LIBUSB_ERROR_IO;
    port.ClaimedBy[i] = handle;
    handle->Claimed.insert(channel);
    Say(port, "interface " + std::to_string(channel) + " claimed");
    return LIBUSB_SUCCESS;
  }

  void Release(libusb_device_handle* handle, int channel) {
    handle->Claimed.erase(channel);
    libusb_device* device = handle->Device;
    TPort& port = *device->Port;
    if (device->Gone || port.Device != device) return;
    const auto i = static_cast<size_t>(channel);
    if (port.ClaimedBy[i] != handle) return;
    port.ClaimedBy[i] = nullptr;
    port.Chip->Stop(channel);
    if (port.DetachedBy[i] == handle) {
      port.KernelDriver[i] = true;
      port.DetachedBy[i] = nullptr;
    }
    Say(port, "interface " + std::to_string(channel) + " released");
  }

  libusb_device_handle* NewHandle(libusb_device* device) {
    auto handle = std::make_unique<libusb_device_handle>();
    handle->Device = device;
    Ref(device);
    libusb_device_handle* raw = handle.get();
    Handles[raw] = std::move(handle);
    return raw;
  }

  void CloseHandle(libusb_device_handle* handle) {
    const auto it = Handles.find(handle);
    if (it == Handles.end()) return;
    const std::set<int> claimed = handle->Claimed;
    for (int channel : claimed) Release(handle, channel);
    libusb_device* device = handle->Device;
    Handles.erase(it);
    Unref(device);
  }

  libusb_context* NewContext() {
    auto context = std::make_unique<libusb_context>();
    libusb_context* raw = context.get();
    Contexts[raw] = std::move(context);
    return raw;
  }
  void FreeContext(libusb_context* context) { Contexts.erase(context); }

  libusb_config_descriptor* NewConfig(const std::vector<uint8_t>& bytes);
  bool FreeConfig(libusb_config_descriptor* config) { return Blocks.erase(config) != 0; }

  void Say(TPort& port, const std::string& line) {
    if (!port.Log.is_open()) return;
    char time[32];
    std::snprintf(time, sizeof time, "%.6f ",
                  std::chrono::duration<double>(platform::Now() - Loaded).count());
    port.Log << time << line << '\n';
    port.Log.flush();
  }

  // Transfers submitted and not yet completed, in order.
  std::deque<libusb_transfer*> Pending;
  std::set<libusb_transfer*> Cancelled;

 private:
  struct TConfigBlock {
    libusb_config_descriptor Config{};
    std::vector<libusb_interface> Interfaces;
    std::vector<libusb_interface_descriptor> Settings;
    std::vector<libusb_endpoint_descriptor> Endpoints;
  };

  void Plug(TPort& port) {
    auto device = std::make_unique<libusb_device>();
    device->Port = &port;
    device->Address = NextAddress++;
    port.Device = device.get();
    Devices[device.get()] = std::move(device);
    port.KernelDriver.assign(port.ClaimedBy.size(), true);
    std::fill(port.ClaimedBy.begin(), port.ClaimedBy.end(), nullptr);
    std::fill(port.DetachedBy.begin(), port.DetachedBy.end(), nullptr);
    Say(port, "plugged in as device " + std::to_string(port.Device->Address));
  }

  void Unplug(TPort& port) {
    port.Unplugged = true;
    port.PulledAt = platform::Now();
    port.Device->Gone = true;
    Say(port, "unplugged");
    libusb_device* device = port.Device;
    port.Device = nullptr;
    port.Chip->PowerOff();
    Unref(device);
  }

  std::vector<TDeviceConfig> Configs;
  std::vector<std::unique_ptr<TPort>> Ports;
  std::map<libusb_device*, std::unique_ptr<libusb_device>> Devices;
  std::map<libusb_device_handle*, std::unique_ptr<libusb_device_handle>> Handles;
  std::map<libusb_context*, std::unique_ptr<libusb_context>> Contexts;
  std::map<libusb_config_descriptor*, std::unique_ptr<TConfigBlock>> Blocks;
  bool Built = false;
  TClockPoint Loaded;
  uint8_t NextAddress = 2;
};

// The configuration descriptor as libusb parses it: the interfaces, their one setting each,
// their endpoints.
libusb_config_descriptor* TBus::NewConfig(const std::vector<uint8_t>& bytes) {
  auto block = std::make_unique<TConfigBlock>();
  size_t interfaces = 0;
  size_t endpoints = 0;
  for (size_t at = 0; at + 1 < bytes.size() && bytes[at] != 0; at += bytes[at]) {
    interfaces += bytes[at + 1] == LIBUSB_DT_INTERFACE;
    endpoints += bytes[at + 1] == LIBUSB_DT_ENDPOINT;
  }
  // Reserved whole: the descriptors point into these.
  block->Interfaces.reserve(interfaces);
  block->Settings.reserve(interfaces);
  block->Endpoints.reserve(endpoints);
  libusb_config_descriptor& c = block->Config;
  for (size_t at = 0; at + 1 < bytes.size() && bytes[at] != 0; at += bytes[at]) {
    const uint8_t* d = bytes.data() + at;
    if (d[1] == LIBUSB_DT_CONFIG) {
      c.bLength = d[0];
      c.bDescriptorType = d[1];
      c.wTotalLength = static_cast<uint16_t>(d[2] | d[3] << 8);
      c.bNumInterfaces = d[4];
      c.bConfigurationValue = d[5];
      c.iConfiguration = d[6];
      c.bmAttributes = d[7];
      c.MaxPower = d[8];
    } else if (d[1] == LIBUSB_DT_INTERFACE) {
      libusb_interface_descriptor s{};
      s.bLength = d[0];
      s.bDescriptorType = d[1];
      s.bInterfaceNumber = d[2];
      s.bAlternateSetting = d[3];
      s.bNumEndpoints = d[4];
      s.bInterfaceClass = d[5];
      s.bInterfaceSubClass = d[6];
      s.bInterfaceProtocol = d[7];
      s.iInterface = d[8];
      s.endpoint = block->Endpoints.data() + block->Endpoints.size();
      block->Settings.push_back(s);
      block->Interfaces.push_back({&block->Settings.back(), 1});
    } else if (d[1] == LIBUSB_DT_ENDPOINT) {
      libusb_endpoint_descriptor e{};
      e.bLength = d[0];
      e.bDescriptorType = d[1];
      e.bEndpointAddress = d[2];
      e.bmAttributes = d[3];
      e.wMaxPacketSize = static_cast<uint16_t>(d[4] | d[5] << 8);
      e.bInterval = d[6];
      block->Endpoints.push_back(e);
    }
  }
  c.interface = block->Interfaces.data();
  libusb_config_descriptor* raw = &block->Config;
  Blocks[raw] = std::move(block);
  return raw;
}

TBus& Bus() {
  static TBus bus;
  return bus;
}

using TLock = std::lock_guard<std::recursive_mutex>;

// The library is loaded: FAKEUSB is read now, and a mistake in it said once.
__attribute__((constructor)) void LoadFakeUsb() { Bus().Load(); }

int Bulk(TBus& bus, libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
         int length, int* transferred, unsigned int timeout) {
  int moved = 0;
  if (transferred == nullptr) transferred = &moved;
  *transferred = 0;
  TPort* port = nullptr;
  if (int error = bus.Enter(handle, port); error != LIBUSB_SUCCESS) return error;
  // usbfs claims the interface of an endpoint on its first use.
  const int number = endpoint & 0x7F;
  const int channel = (endpoint & LIBUSB_ENDPOINT_IN) != 0 ? (number - 1) / 2 : (number - 2) / 2;
  if (channel >= 0 && static_cast<size_t>(channel) < port->ClaimedBy.size() &&
      handle->Claimed.count(channel) == 0) {
    if (int error = bus.Claim(handle, *port, channel); error != LIBUSB_SUCCESS) return error;
  }
  const int result = port->Chip->Bulk(endpoint, data, length, transferred, timeout);
  bus.Service();
  return result;
}

int Control(TBus& bus, libusb_device_handle* handle, uint8_t requestType, uint8_t request,
            uint16_t value, uint16_t index, unsigned char* data, uint16_t length) {
  TPort* port = nullptr;
  if (int error = bus.Enter(handle, port); error != LIBUSB_SUCCESS) return error;
  if (length > 0 && data == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  const int result = port->Chip->Control(requestType, request, value, index, data, length);
  bus.Service();
  return result;
}

libusb_transfer_status StatusOf(int result) {
  switch (result) {
    case LIBUSB_SUCCESS:
      return LIBUSB_TRANSFER_COMPLETED;
    case LIBUSB_ERROR_TIMEOUT:
      return LIBUSB_TRANSFER_TIMED_OUT;
    case LIBUSB_ERROR_PIPE:
      return LIBUSB_TRANSFER_STALL;
    case LIBUSB_ERROR_NO_DEVICE:
      return LIBUSB_TRANSFER_NO_DEVICE;
    case LIBUSB_ERROR_OVERFLOW:
      return LIBUSB_TRANSFER_OVERFLOW;
    default:
      return LIBUSB_TRANSFER_ERROR;
  }
}

void FreeTransfer(TBus& bus, libusb_transfer* transfer) {
  auto& pending = bus.Pending;
  pending.erase(std::remove(pending.begin(), pending.end(), transfer), pending.end());
  bus.Cancelled.erase(transfer);
  if ((transfer->flags & LIBUSB_TRANSFER_FREE_BUFFER) != 0) std::free(transfer->buffer);
  std::free(transfer);
}

// One submitted transfer, carried out now; its callback is called.
void Complete(TBus& bus, libusb_transfer* transfer) {
  if (bus.Cancelled.erase(transfer) != 0) {
    transfer->status = LIBUSB_TRANSFER_CANCELLED;
    transfer->actual_length = 0;
  } else if (transfer->type == LIBUSB_TRANSFER_TYPE_CONTROL) {
    const unsigned char* s = transfer->buffer;
    const int result = Control(
        bus, transfer->dev_handle, s[0], s[1], static_cast<uint16_t>(s[2] | s[3] << 8),
        static_cast<uint16_t>(s[4] | s[5] << 8), transfer->buffer + LIBUSB_CONTROL_SETUP_SIZE,
        static_cast<uint16_t>(s[6] | s[7] << 8));
    transfer->actual_length = result > 0 ? result : 0;
    transfer->status = StatusOf(result < 0 ? result : LIBUSB_SUCCESS);
  } else {
    int moved = 0;
    const int result = Bulk(bus, transfer->dev_handle, transfer->endpoint, transfer->buffer,
                            transfer->length, &moved, transfer->timeout);
    transfer->actual_length = moved;
    transfer->status = StatusOf(result);
  }
  if (transfer->status == LIBUSB_TRANSFER_COMPLETED &&
      (transfer->flags & LIBUSB_TRANSFER_SHORT_NOT_OK) != 0 &&
      transfer->actual_length <
          transfer->length - (transfer->type == LIBUSB_TRANSFER_TYPE_CONTROL
                                  ? static_cast<int>(LIBUSB_CONTROL_SETUP_SIZE)
                                  : 0)) {
    transfer->status = LIBUSB_TRANSFER_ERROR;
  }
  const bool free = (transfer->flags & LIBUSB_TRANSFER_FREE_TRANSFER) != 0;
  if (transfer->callback != nullptr) transfer->callback(transfer);
  if (free) FreeTransfer(bus, transfer);
}

// The transfers submitted are carried out in their order, each whole, until *completed is set.
void HandleEvents(TBus& bus, const timeval* tv, const int* completed) {
  auto& pending = bus.Pending;
  if (pending.empty()) {
    // Nothing can complete: the time is waited out, as libusb waits for events.
    if (tv != nullptr && (completed == nullptr || *completed == 0)) {
      platform::SleepUntil(platform::Now() + std::chrono::seconds(tv->tv_sec) +
                           std::chrono::microseconds(tv->tv_usec));
    }
    return;
  }
  while (!pending.empty() && (completed == nullptr || *completed == 0)) {
    libusb_transfer* transfer = pending.front();
    pending.pop_front();
    Complete(bus, transfer);
  }
}

}  // namespace
}  // namespace fakeusb

using fakeusb::Bus;
using fakeusb::TLock;

FAKEUSB_EXPORT int libusb_init(libusb_context** ctx) {
  TLock lock(Bus().Mutex);
  Bus().Build();
  if (ctx != nullptr) *ctx = Bus().NewContext();
  return LIBUSB_SUCCESS;
}

FAKEUSB_EXPORT void libusb_exit(libusb_context* ctx) {
  TLock lock(Bus().Mutex);
  if (ctx != nullptr) Bus().FreeContext(ctx);
}

FAKEUSB_EXPORT ssize_t libusb_get_device_list(libusb_context* /*ctx*/, libusb_device*** list) {
  TLock lock(Bus().Mutex);
  if (list == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  const std::vector<libusb_device*> present = Bus().Present();
  auto* array = static_cast<libusb_device**>(std::calloc(present.size() + 1, sizeof(void*)));
  if (array == nullptr) return LIBUSB_ERROR_NO_MEM;
  for (size_t i = 0; i < present.size(); ++i) {
    Bus().Ref(present[i]);
    array[i] = present[i];
  }
  *list = array;
  return static_cast<ssize_t>(present.size());
}

FAKEUSB_EXPORT void libusb_free_device_list(libusb_device** list, int unref_devices) {
  TLock lock(Bus().Mutex);
  if (list == nullptr) return;
  if (unref_devices != 0) {
    for (libusb_device** d = list; *d != nullptr; ++d) Bus().Unref(*d);
  }
  std::free(list);
}

FAKEUSB_EXPORT libusb_device* libusb_ref_device(libusb_device* dev) {
  TLock lock(Bus().Mutex);
  Bus().Ref(dev);
  return dev;
}

FAKEUSB_EXPORT void libusb_unref_device(libusb_device* dev) {
  TLock lock(Bus().Mutex);
  if (dev != nullptr) Bus().Unref(dev);
}

FAKEUSB_EXPORT int libusb_get_device_descriptor(libusb_device* dev,
                                                struct libusb_device_descriptor* desc) {
  TLock lock(Bus().Mutex);
  // Kept from the enumeration: still there after the device is gone.
  *desc = dev->Port->Chip->DeviceDescriptor();
  return LIBUSB_SUCCESS;
}

FAKEUSB_EXPORT int libusb_get_config_descriptor(libusb_device* dev, uint8_t config_index,
                                                struct libusb_config_descriptor** config) {
  TLock lock(Bus().Mutex);
  if (config_index != 0) return LIBUSB_ERROR_NOT_FOUND;
  *config = Bus().NewConfig(dev->Port->Chip->ConfigDescriptor());
  return LIBUSB_SUCCESS;
}

FAKEUSB_EXPORT void libusb_free_config_descriptor(struct libusb_config_descriptor* config) {
  TLock lock(Bus().Mutex);
  if (config != nullptr) Bus().FreeConfig(config);
}

FAKEUSB_EXPORT uint8_t libusb_get_bus_number(libusb_device* dev) { return dev->Bus; }

FAKEUSB_EXPORT uint8_t libusb_get_device_address(libusb_device* dev) { return dev->Address; }

FAKEUSB_EXPORT int libusb_open(libusb_device* dev, libusb_device_handle** dev_handle) {
  TLock lock(Bus().Mutex);
  Bus().Service();
  if (dev->Gone) return LIBUSB_ERROR_NO_DEVICE;
  *dev_handle = Bus().NewHandle(dev);
  return LIBUSB_SUCCESS;
}

FAKEUSB_EXPORT void libusb_close(libusb_device_handle* dev_handle) {
  TLock lock(Bus().Mutex);
  if (dev_handle != nullptr) Bus().CloseHandle(dev_handle);
}

FAKEUSB_EXPORT int libusb_get_configuration(libusb_device_handle* dev, int* config) {
  TLock lock(Bus().Mutex);
  fakeusb::TPort* port = nullptr;
  if (int error = Bus().Enter(dev, port); error != LIBUSB_SUCCESS) return error;
  *config = 1;
  return LIBUSB_SUCCESS;
}

FAKEUSB_EXPORT int libusb_set_configuration(libusb_device_handle* dev_handle, int configuration) {
  TLock lock(Bus().Mutex);
  fakeusb::TPort* port = nullptr;
  if (int error = Bus().Enter(dev_handle, port); error != LIBUSB_SUCCESS) return error;
  if (configuration != 1 && configuration != -1) return LIBUSB_ERROR_NOT_FOUND;
  if (!dev_handle->Claimed.empty()) return LIBUSB_ERROR_BUSY;
  return LIBUSB_SUCCESS;
}

FAKEUSB_EXPORT int libusb_claim_interface(libusb_device_handle* dev_handle, int interface_number) {
  TLock lock(Bus().Mutex);
  fakeusb::TPort* port = nullptr;
  if (int error = Bus().Enter(dev_handle, port); error != LIBUSB_SUCCESS) return error;
  return Bus().Claim(dev_handle, *port, interface_number);
}

FAKEUSB_EXPORT int libusb_release_interface(libusb_device_handle* dev_handle,
                                            int interface_number) {
  TLock lock(Bus().Mutex);
  if (dev_handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  if (dev_handle->Claimed.count(interface_number) == 0) return LIBUSB_ERROR_NOT_FOUND;
  fakeusb::TPort* port = nullptr;
  const int error = Bus().Enter(dev_handle, port);
  // Gone or not, the claim is given up.
  Bus().Release(dev_handle, interface_number);
  return error;
}

FAKEUSB_EXPORT int libusb_detach_kernel_driver(libusb_device_handle* dev_handle,
                                               int interface_number) {
  TLock lock(Bus().Mutex);
  fakeusb::TPort* port = nullptr;
  if (int error = Bus().Enter(dev_handle, port); error != LIBUSB_SUCCESS) return error;
  if (interface_number < 0 || static_cast<size_t>(interface_number) >= port->KernelDriver.size()) {
    return LIBUSB_ERROR_NOT_FOUND;
  }
  if (!port->KernelDriver[static_cast<size_t>(interface_number)]) return LIBUSB_ERROR_NOT_FOUND;
  if (port->Config.DetachFails) {
    errno = EBUSY;
    return LIBUSB_ERROR_OTHER;
  }
  port->KernelDriver[static_cast<size_t>(interface_number)] = false;
  return LIBUSB_SUCCESS;
}

FAKEUSB_EXPORT int libusb_set_auto_detach_kernel_driver(libusb_device_handle* dev_handle,
                                                        int enable) {
  TLock lock(Bus().Mutex);
  if (dev_handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  dev_handle->AutoDetach = enable != 0;
  return LIBUSB_SUCCESS;
}

FAKEUSB_EXPORT int libusb_get_string_descriptor_ascii(libusb_device_handle* dev_handle,
                                                      uint8_t desc_index, unsigned char* data,
                                                      int length) {
  TLock lock(Bus().Mutex);
  fakeusb::TPort* port = nullptr;
  if (int error = Bus().Enter(dev_handle, port); error != LIBUSB_SUCCESS) return error;
  // Index 0 is the table of languages, no string.
  if (length < 0 || desc_index == 0) return LIBUSB_ERROR_INVALID_PARAM;
  std::string text;
  if (!port->Chip->StringAt(desc_index, text)) return LIBUSB_ERROR_PIPE;
  if (length == 0) return 0;
  int n = 0;
  for (char c : text) {
    if (n >= length - 1) break;
    data[n++] = static_cast<unsigned char>(c);
  }
  data[n] = 0;
  return n;
}

FAKEUSB_EXPORT int libusb_control_transfer(libusb_device_handle* dev_handle, uint8_t request_type,
                                           uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                                           unsigned char* data, uint16_t wLength,
                                           unsigned int /*timeout*/) {
  TLock lock(Bus().Mutex);
  return fakeusb::Control(Bus(), dev_handle, request_type, bRequest, wValue, wIndex, data, wLength);
}

FAKEUSB_EXPORT int libusb_bulk_transfer(libusb_device_handle* dev_handle, unsigned char endpoint,
                                        unsigned char* data, int length, int* actual_length,
                                        unsigned int timeout) {
  TLock lock(Bus().Mutex);
  return fakeusb::Bulk(Bus(), dev_handle, endpoint, data, length, actual_length, timeout);
}

FAKEUSB_EXPORT struct libusb_transfer* libusb_alloc_transfer(int iso_packets) {
  if (iso_packets < 0) return nullptr;
  const size_t size = sizeof(libusb_transfer) +
                      static_cast<size_t>(iso_packets) * sizeof(libusb_iso_packet_descriptor);
  auto* transfer = static_cast<libusb_transfer*>(std::calloc(1, size));
  if (transfer != nullptr) transfer->num_iso_packets = iso_packets;
  return transfer;
}

FAKEUSB_EXPORT void libusb_free_transfer(struct libusb_transfer* transfer) {
  TLock lock(Bus().Mutex);
  if (transfer != nullptr) fakeusb::FreeTransfer(Bus(), transfer);
}

FAKEUSB_EXPORT int libusb_submit_transfer(struct libusb_transfer* transfer) {
  TLock lock(Bus().Mutex);
  if (transfer == nullptr || transfer->dev_handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  auto& pending = Bus().Pending;
  if (std::find(pending.begin(), pending.end(), transfer) != pending.end()) {
    return LIBUSB_ERROR_BUSY;
  }
  if (transfer->type != LIBUSB_TRANSFER_TYPE_BULK &&
      transfer->type != LIBUSB_TRANSFER_TYPE_CONTROL) {
    return LIBUSB_ERROR_NOT_SUPPORTED;
  }
  fakeusb::TPort* port = nullptr;
  if (int error = Bus().Enter(transfer->dev_handle, port); error != LIBUSB_SUCCESS) return error;
  pending.push_back(transfer);
  return LIBUSB_SUCCESS;
}

FAKEUSB_EXPORT int libusb_cancel_transfer(struct libusb_transfer* transfer) {
  TLock lock(Bus().Mutex);
  auto& pending = Bus().Pending;
  if (std::find(pending.begin(), pending.end(), transfer) == pending.end() ||
      !Bus().Cancelled.insert(transfer).second) {
    return LIBUSB_ERROR_NOT_FOUND;
  }
  return LIBUSB_SUCCESS;
}

FAKEUSB_EXPORT int libusb_handle_events_timeout_completed(libusb_context* /*ctx*/,
                                                          struct timeval* tv, int* completed) {
  TLock lock(Bus().Mutex);
  fakeusb::HandleEvents(Bus(), tv, completed);
  return LIBUSB_SUCCESS;
}

FAKEUSB_EXPORT int libusb_handle_events_timeout(libusb_context* /*ctx*/, struct timeval* tv) {
  TLock lock(Bus().Mutex);
  fakeusb::HandleEvents(Bus(), tv, nullptr);
  return LIBUSB_SUCCESS;
}
