#include "platform/libftdi/LibFtdiLibrary.h"

#include <ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace platform {

TDivisorRequest EncodeDivisorRequest(uint32_t divisorCode, bool hTypeOrMultiChannel,
                                     uint16_t channel) {
  TDivisorRequest request{};
  request.Value = static_cast<uint16_t>(divisorCode & 0xFFFF);
  if (hTypeOrMultiChannel) {
    request.Index = static_cast<uint16_t>(((divisorCode >> 16) & 0xFF) << 8 | (channel & 0xFF));
  } else {
    request.Index = static_cast<uint16_t>(divisorCode >> 16);
  }
  return request;
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kFtdiVendor = 0x0403;
constexpr unsigned char kLatencyMs = 2;
// The shortest USB transfer of a read: the chip sends a packet (a status-only one when nothing
// arrived) at least once per latency period, well within this.
constexpr long long kMinTransferMs = 20;
// bmRequestType of FTDI's control requests: vendor, to the device, host to device.
constexpr uint8_t kVendorOut = 0x40;

// The vendor's FT_DEVICE numbers and device-list flags.
enum : uint32_t {
  device_bm = 0,
  device_am = 1,
  device_unknown = 3,
  device_2232c = 4,
  device_232r = 5,
  device_2232h = 6,
  device_4232h = 7,
  device_232h = 8,
  device_x_series = 9,
};
constexpr uint32_t kFlagOpened = 1;
constexpr uint32_t kFlagHiSpeed = 2;

struct TChipKind {
  uint32_t Type;
  int Channels;
  bool HiSpeed;
};

TChipKind KindOf(uint16_t bcdDevice) {
  switch (bcdDevice & 0xFF00) {
    case 0x0200:
      return {device_am, 1, false};
    case 0x0400:
      return {device_bm, 1, false};
    case 0x0500:
      return {device_2232c, 2, false};
    case 0x0600:
      return {device_232r, 1, false};
    case 0x0700:
      return {device_2232h, 2, true};
    case 0x0800:
      return {device_4232h, 4, true};
    case 0x0900:
      return {device_232h, 1, true};
    case 0x1000:
      return {device_x_series, 1, false};
    default:
      return {device_unknown, 1, false};
  }
}

bool TakesChannelInIndex(ftdi_chip_type type) {
  return type == TYPE_2232C || type == TYPE_2232H || type == TYPE_4232H || type == TYPE_232H;
}

// One channel of an FTDI chip on the bus, in libusb's order.
struct TUsbChannel {
  libusb_device* Device;
  uint16_t Vendor;
  uint16_t Product;
  TChipKind Kind;
  int Channel;  // 0 for A
  uint8_t Bus;
  uint8_t Address;
};

// libusb's device list of a context, released when it goes out of scope.
class TUsbList {
 public:
  explicit TUsbList(libusb_context* context) {
    const ssize_t count = libusb_get_device_list(context, &List);
    if (count < 0) {
      List = nullptr;
      return;
    }
    for (ssize_t i = 0; i < count; ++i) {
      libusb_device_descriptor descriptor{};
      if (libusb_get_device_descriptor(List[i], &descriptor) != 0) continue;
      if (descriptor.idVendor != kFtdiVendor) continue;
      const TChipKind kind = KindOf(descriptor.bcdDevice);
      for (int channel = 0; channel < kind.Channels; ++channel) {
        Channels.push_back({List[i], descriptor.idVendor, descriptor.idProduct, kind, channel,
                            libusb_get_bus_number(List[i]), libusb_get_device_address(List[i])});
      }
    }
  }
  ~TUsbList() {
    if (List != nullptr) libusb_free_device_list(List, 1);
  }
  TUsbList(const TUsbList&) = delete;
  TUsbList& operator=(const TUsbList&) = delete;

  std::vector<TUsbChannel> Channels;

 private:
  libusb_device** List = nullptr;
};

// A libftdi1 context of its own, freed when it goes out of scope.
struct TContext {
  TContext() : Ftdi(ftdi_new()) {}
  ~TContext() {
    if (Ftdi != nullptr) ftdi_free(Ftdi);
  }
  TContext(const TContext&) = delete;
  TContext& operator=(const TContext&) = delete;
  ftdi_context* Release() { return std::exchange(Ftdi, nullptr); }
  ftdi_context* Ftdi;
};

void CopyText(char* member, std::size_t size, const char* text) {
  // The members end at their first NUL or at their end: a full member has no NUL.
  std::fill_n(member, size, '\0');
  std::copy_n(text, std::min(size, std::strlen(text)), member);
}

struct TOpenDevice {
  ftdi_context* Ftdi = nullptr;
  uint8_t Bus = 0;
  uint8_t Address = 0;
  int Channel = 0;
  uint32_t ReadTimeoutMs = 0;  // 0: wait as long as it takes
  uint32_t WriteTimeoutMs = 0;
};

class TLibFtdiLibrary final : public TFtdiLibrary {
 public:
  ~TLibFtdiLibrary() override {
    for (auto& [id, device] : Devices) CloseDevice(device);
  }

  FT_STATUS FT_ListDevices(void* arg1, void* /*arg2*/, uint32_t flags) override {
    if (flags != FT_LIST_NUMBER_ONLY || arg1 == nullptr) return FT_INVALID_PARAMETER;
    TContext context;
    uint32_t count = 0;
    // No libusb at all (no USB on this machine) is an empty bus, not a failure.
    if (context.Ftdi != nullptr)
      count = static_cast<uint32_t>(TUsbList(context.Ftdi->usb_ctx).Channels.size());
    *static_cast<uint32_t*>(arg1) = count;
    return FT_OK;
  }

  FT_STATUS FT_CreateDeviceInfoList(uint32_t* numDevices) override {
    if (numDevices == nullptr) return FT_INVALID_PARAMETER;
    List.clear();
    // A context of its own: the string calls open and close the device they read, which must
    // never be a context that holds an open device.
    TContext context;
    if (context.Ftdi != nullptr) {
      TUsbList usb(context.Ftdi->usb_ctx);
      for (const TUsbChannel& channel : usb.Channels)
        List.push_back(Describe(context.Ftdi, channel));
    }
    *numDevices = static_cast<uint32_t>(List.size());
    return FT_OK;
  }

  FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, uint32_t* numDevices) override {
    if (list == nullptr || numDevices == nullptr) return FT_INVALID_PARAMETER;
    const uint32_t count = std::min<uint32_t>(*numDevices, static_cast<uint32_t>(List.size()));
    std::copy_n(List.begin(), count, list);
    *numDevices = count;
    return FT_OK;
  }

  FT_STATUS FT_Open(int deviceNumber, FT_HANDLE* handle) override {
    ErrorText.clear();
    if (handle == nullptr) return FT_INVALID_PARAMETER;
    TContext context;
    if (context.Ftdi == nullptr) return FT_DEVICE_NOT_FOUND;
    TUsbList usb(context.Ftdi->usb_ctx);
    if (deviceNumber < 0 || static_cast<std::size_t>(deviceNumber) >= usb.Channels.size()) {
      return FT_DEVICE_NOT_FOUND;
    }
    return OpenChannel(context, usb.Channels[static_cast<std::size_t>(deviceNumber)], nullptr,
                       handle);
  }

  FT_STATUS FT_OpenEx(void* arg1, uint32_t flags, FT_HANDLE* handle) override {
    ErrorText.clear();
    if (arg1 == nullptr || handle == nullptr || flags != FT_OPEN_BY_SERIAL_NUMBER) {
      return FT_INVALID_PARAMETER;
    }
    const std::string wanted(static_cast<const char*>(arg1));
    TContext context;
    if (context.Ftdi == nullptr) return FT_DEVICE_NOT_FOUND;
    TUsbList usb(context.Ftdi->usb_ctx);
    for (const TUsbChannel& channel : usb.Channels) {
      // The entries' serial numbers as the device list names them: a channel of a chip with
      // several carries its letter after the chip's own number.
      const FT_DEVICE_LIST_INFO_NODE node = Describe(context.Ftdi, channel);
      const std::string number(node.SerialNumber,
                               strnlen(node.SerialNumber, sizeof node.SerialNumber));
      if (number.empty() || number != wanted) continue;
      std::string chip = number;
      if (channel.Kind.Channels > 1) chip.pop_back();
      return OpenChannel(context, channel, chip.c_str(), handle);
    }
    return FT_DEVICE_NOT_FOUND;
  }

  FT_STATUS FT_Close(FT_HANDLE handle) override {
    auto it = Devices.find(reinterpret_cast<uintptr_t>(handle));
    if (it == Devices.end()) return FT_INVALID_HANDLE;
    const bool closed = CloseDevice(it->second);
    Devices.erase(it);
    return closed ? FT_OK : FT_IO_ERROR;
  }

  FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, uint32_t bytesToRead,
                    uint32_t* bytesReturned) override {
    if (bytesReturned != nullptr) *bytesReturned = 0;
    TOpenDevice* device = Find(handle);
    if (device == nullptr) return FT_INVALID_HANDLE;
    if (buffer == nullptr || bytesReturned == nullptr) return FT_INVALID_PARAMETER;
    auto* bytes = static_cast<unsigned char*>(buffer);
    const bool timed = device->ReadTimeoutMs != 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(device->ReadTimeoutMs);
    uint32_t received = 0;
    // ftdi_read_data hands over what one USB transfer brought, often nothing: keep asking until
    // all bytes came or the read timeout ran out.
    while (received < bytesToRead) {
      int transferMs = INT_MAX;
      if (timed) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        // Never shorter than the chip takes to answer: a transfer that times out is a failure
        // to libftdi, and what it carried is dropped.
        transferMs = static_cast<int>(std::clamp<long long>(left, kMinTransferMs, INT_MAX));
      }
      device->Ftdi->usb_read_timeout = transferMs;
      const uint32_t want = std::min<uint32_t>(bytesToRead - received, INT_MAX);
      const int got = ftdi_read_data(device->Ftdi, bytes + received, static_cast<int>(want));
      // Nothing came within the transfer's time (a chip that is slow to answer, a busy hub):
      // as an empty packet, not a lost device.
      if (got == LIBUSB_ERROR_TIMEOUT) continue;
      if (got < 0) {
        *bytesReturned = received;
        return FT_IO_ERROR;
      }
      received += static_cast<uint32_t>(got);
      if (got == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    *bytesReturned = received;
    return FT_OK;
  }

  FT_STATUS FT_Write(FT_HANDLE handle, const void* buffer, uint32_t bytesToWrite,
                     uint32_t* bytesWritten) override {
    if (bytesWritten != nullptr) *bytesWritten = 0;
    TOpenDevice* device = Find(handle);
    if (device == nullptr) return FT_INVALID_HANDLE;
    if (buffer == nullptr || bytesWritten == nullptr || bytesToWrite > INT_MAX) {
      return FT_INVALID_PARAMETER;
    }
    // Returns once the bytes are in the chip's transmit FIFO, not when they have left the wire.
    device->Ftdi->usb_write_timeout =
        static_cast<int>(std::min<uint32_t>(device->WriteTimeoutMs, INT_MAX));
    const int sent = ftdi_write_data(device->Ftdi, static_cast<const unsigned char*>(buffer),
                                     static_cast<int>(bytesToWrite));
    if (sent < 0) return FT_IO_ERROR;
    *bytesWritten = static_cast<uint32_t>(sent);
    return FT_OK;
  }

  FT_STATUS FT_SetBaudRate(FT_HANDLE handle, uint32_t baudRate) override {
    TOpenDevice* device = Find(handle);
    if (device == nullptr) return FT_INVALID_HANDLE;
    if (baudRate == 0 || baudRate > INT_MAX) return FT_INVALID_BAUD_RATE;
    // After a bit mode libftdi1 would ask the chip for four times the rate.
    const unsigned char bitbang = device->Ftdi->bitbang_enabled;
    device->Ftdi->bitbang_enabled = 0;
    const int result = ftdi_set_baudrate(device->Ftdi, static_cast<int>(baudRate));
    device->Ftdi->bitbang_enabled = bitbang;
    if (result == -1) return FT_INVALID_BAUD_RATE;
    return result == 0 ? FT_OK : FT_IO_ERROR;
  }

  FT_STATUS FT_SetDivisor(FT_HANDLE handle, uint32_t divisorCode) override {
    TOpenDevice* device = Find(handle);
    if (device == nullptr) return FT_INVALID_HANDLE;
    ftdi_context* ftdi = device->Ftdi;
    const TDivisorRequest request = EncodeDivisorRequest(
        divisorCode, TakesChannelInIndex(ftdi->type), static_cast<uint16_t>(ftdi->index));
    const int result = libusb_control_transfer(ftdi->usb_dev, kVendorOut, SIO_SET_BAUDRATE_REQUEST,
                                               request.Value, request.Index, nullptr, 0,
                                               static_cast<unsigned int>(ftdi->usb_write_timeout));
    return result < 0 ? FT_IO_ERROR : FT_OK;
  }

  FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, uint8_t wordLength, uint8_t stopBits,
                                      uint8_t parity) override {
    TOpenDevice* device = Find(handle);
    if (device == nullptr) return FT_INVALID_HANDLE;
    if ((wordLength != 7 && wordLength != 8) || stopBits > 2 || parity > 4) {
      return FT_INVALID_PARAMETER;
    }
    // The vendor's codes and libftdi1's enumerations carry the same numbers.
    const int result = ftdi_set_line_property(device->Ftdi, static_cast<ftdi_bits_type>(wordLength),
                                              static_cast<ftdi_stopbits_type>(stopBits),
                                              static_cast<ftdi_parity_type>(parity));
    return result == 0 ? FT_OK : FT_IO_ERROR;
  }

  FT_STATUS FT_SetFlowControl(FT_HANDLE handle, uint16_t flowControl, uint8_t xon,
                              uint8_t xoff) override {
    TOpenDevice* device = Find(handle);
    if (device == nullptr) return FT_INVALID_HANDLE;
    int result = 0;
    switch (flowControl) {
      case SIO_DISABLE_FLOW_CTRL:
      case SIO_RTS_CTS_HS:
      case SIO_DTR_DSR_HS:
        result = ftdi_setflowctrl(device->Ftdi, flowControl);
        break;
      case SIO_XON_XOFF_HS:
        result = ftdi_setflowctrl_xonxoff(device->Ftdi, xon, xoff);
        break;
      default:
        return FT_INVALID_PARAMETER;
    }
    return result == 0 ? FT_OK : FT_IO_ERROR;
  }

  FT_STATUS FT_SetRts(FT_HANDLE handle) override { return Line(handle, ftdi_setrts, 1); }
  FT_STATUS FT_ClrRts(FT_HANDLE handle) override { return Line(handle, ftdi_setrts, 0); }
  FT_STATUS FT_SetDtr(FT_HANDLE handle) override { return Line(handle, ftdi_setdtr, 1); }
  FT_STATUS FT_ClrDtr(FT_HANDLE handle) override { return Line(handle, ftdi_setdtr, 0); }

  FT_STATUS FT_Purge(FT_HANDLE handle, uint32_t mask) override {
    TOpenDevice* device = Find(handle);
    if (device == nullptr) return FT_INVALID_HANDLE;
    if ((mask & (FT_PURGE_RX | FT_PURGE_TX)) == 0 || (mask & ~(FT_PURGE_RX | FT_PURGE_TX)) != 0) {
      return FT_INVALID_PARAMETER;
    }
    bool ok = true;
    if ((mask & FT_PURGE_RX) != 0) ok = ftdi_tciflush(device->Ftdi) == 0 && ok;
    if ((mask & FT_PURGE_TX) != 0) ok = ftdi_tcoflush(device->Ftdi) == 0 && ok;
    return ok ? FT_OK : FT_IO_ERROR;
  }

  FT_STATUS FT_SetTimeouts(FT_HANDLE handle, uint32_t readTimeout, uint32_t writeTimeout) override {
    TOpenDevice* device = Find(handle);
    if (device == nullptr) return FT_INVALID_HANDLE;
    device->ReadTimeoutMs = readTimeout;
    device->WriteTimeoutMs = writeTimeout;
    return FT_OK;
  }

  FT_STATUS FT_SetBitMode(FT_HANDLE handle, uint8_t mask, uint8_t mode) override {
    TOpenDevice* device = Find(handle);
    if (device == nullptr) return FT_INVALID_HANDLE;
    return ftdi_set_bitmode(device->Ftdi, mask, mode) == 0 ? FT_OK : FT_IO_ERROR;
  }

  std::string TakeErrorText() override { return std::exchange(ErrorText, std::string()); }

 private:
  // Opens one channel of a chip: the device itself, or (serial not null) the chip of that
  // vendor, product and serial number, as libftdi1 looks it up.
  FT_STATUS OpenChannel(TContext& context, const TUsbChannel& channel, const char* serial,
                        FT_HANDLE* handle) {
    ftdi_context* ftdi = context.Ftdi;
    // Give the kernel's serial driver its tty back when the device is closed.
    ftdi->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;
    if (channel.Kind.Channels > 1 &&
        ftdi_set_interface(ftdi, static_cast<ftdi_interface>(INTERFACE_A + channel.Channel)) != 0) {
      return FT_DEVICE_NOT_OPENED;
    }
    const int opened = serial == nullptr ? ftdi_usb_open_dev(ftdi, channel.Device)
                                         : ftdi_usb_open_desc(ftdi, channel.Vendor, channel.Product,
                                                              nullptr, serial);
    if (opened != 0) {
      // libftdi1 knows why (the kernel's serial driver holds it, no permission): say it.
      ErrorText = std::string(serial == nullptr ? "FT_Open" : "FT_OpenEx") +
                  " - Device not opened: " + ftdi_get_error_string(ftdi);
      // libftdi1 says "inappropriate permissions on device!" when libusb is refused access.
      if (ErrorText.find("permission") != std::string::npos) {
        ErrorText +=
            " (a user other than root needs the udev rule 70-pelmo-ftdi.rules; see the "
            "README)";
      }
      return FT_DEVICE_NOT_OPENED;
    }
    // The chip holds received bytes up to its latency timer (16 ms by default) before sending
    // them on; an SIO exchange waits on every single byte.
    if (ftdi_set_latency_timer(ftdi, kLatencyMs) != 0) {
      ErrorText = std::string("FT_Open - General IO error: ") + ftdi_get_error_string(ftdi);
      ftdi_usb_close(ftdi);
      return FT_IO_ERROR;
    }
    TOpenDevice device;
    device.Ftdi = context.Release();
    device.Bus = channel.Bus;
    device.Address = channel.Address;
    device.Channel = channel.Channel;
    const uintptr_t id = NextId++;
    Devices[id] = device;
    // A number, not an address: a handle that was closed never aliases a later device.
    *handle = reinterpret_cast<FT_HANDLE>(id);  // NOLINT(performance-no-int-to-ptr)
    return FT_OK;
  }

  TOpenDevice* Find(FT_HANDLE handle) {
    auto it = Devices.find(reinterpret_cast<uintptr_t>(handle));
    return it == Devices.end() ? nullptr : &it->second;
  }

  FT_STATUS Line(FT_HANDLE handle, int (*call)(ftdi_context*, int), int state) {
    TOpenDevice* device = Find(handle);
    if (device == nullptr) return FT_INVALID_HANDLE;
    return call(device->Ftdi, state) == 0 ? FT_OK : FT_IO_ERROR;
  }

  static bool CloseDevice(TOpenDevice& device) {
    // Leave CBUS as the chip's configuration has it for whoever uses the tty next.
    if (device.Ftdi->bitbang_enabled != 0) ftdi_set_bitmode(device.Ftdi, 0, BITMODE_RESET);
    const bool closed = ftdi_usb_close(device.Ftdi) == 0;
    ftdi_free(device.Ftdi);
    device.Ftdi = nullptr;
    return closed;
  }

  FT_DEVICE_LIST_INFO_NODE Describe(ftdi_context* ftdi, const TUsbChannel& channel) const {
    FT_DEVICE_LIST_INFO_NODE node{};
    node.Type = channel.Kind.Type;
    node.ID = static_cast<uint32_t>(channel.Vendor) << 16 | channel.Product;
    node.LocId = static_cast<uint32_t>(channel.Bus) << 8 | channel.Address;
    if (channel.Kind.HiSpeed) node.Flags |= kFlagHiSpeed;
    for (const auto& [id, device] : Devices) {
      if (device.Bus == channel.Bus && device.Address == channel.Address &&
          device.Channel == channel.Channel) {
        node.Flags |= kFlagOpened;
      }
    }
    char description[256] = {};
    char serial[256] = {};
    // A device we may not open (permissions, another user) is still listed, without texts.
    if (ftdi_usb_get_strings(ftdi, channel.Device, nullptr, 0, description, sizeof description,
                             serial, sizeof serial) == 0) {
      std::string text = description;
      std::string number = serial;
      if (channel.Kind.Channels > 1) {
        // One entry per channel, named as the vendor's library names them.
        const char letter = static_cast<char>('A' + channel.Channel);
        text += ' ';
        text += letter;
        if (!number.empty()) number += letter;
      }
      CopyText(node.Description, sizeof node.Description, text.c_str());
      CopyText(node.SerialNumber, sizeof node.SerialNumber, number.c_str());
    }
    return node;
  }

  std::vector<FT_DEVICE_LIST_INFO_NODE> List;
  std::map<uintptr_t, TOpenDevice> Devices;
  std::string ErrorText;  // libftdi1's own words for the last open that failed
  uintptr_t NextId = 1;
};

}  // namespace

std::unique_ptr<TFtdiLibrary> CreateLibFtdiLibrary() { return std::make_unique<TLibFtdiLibrary>(); }

}  // namespace platform
