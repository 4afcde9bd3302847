#include "sim/VirtualInterface.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Resources.h"
#include "platform/System.h"
#include "sim/Options.h"
#include "sim/VirtualDrive.h"

namespace sim {

using platform::FT_DEVICE_LIST_INFO_NODE;
using platform::FT_HANDLE;
using platform::FT_STATUS;

namespace {

using TClock = std::chrono::steady_clock;

constexpr double kForever = std::numeric_limits<double>::infinity();
// Bytes the interface takes before FT_Write has to wait for the wire.
constexpr size_t kTxCapacity = 256;
constexpr uint32_t kFt232rId = 0x04036001;
constexpr uint32_t kFtDevice232r = 5;
constexpr uint32_t kFtFlagsOpened = 1;
constexpr double kRateTolerance = 0.03;
constexpr uint32_t kDefaultBaudRate = 9600;
constexpr const char* kDescription = "Virtual SIO interface";

struct THostByte {
  uint8_t Value;
  double Start;
  double End;
  double Rate;  // the bit rate it went out at
};

struct TRxByte {
  uint8_t Value;
  double Due;   // when it reaches the host
  double Sent;  // when the drive sent it (earlier than Due by the link's latency)
  double Rate;  // the bit rate the drive sent it at
};

// An open of a device; its address is the FT_HANDLE the program holds.
struct THandle {
  uint32_t Device;
};

std::string Format(const char* format, double a, double b = 0) {
  char text[128];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

bool ValidBitMode(uint8_t mode) {
  return mode == 0x00 || mode == 0x01 || mode == 0x04 || mode == platform::FT_BITMODE_CBUS_BITBANG;
}

const char* FaultKey(TFault fault) {
  switch (fault) {
    case fault_bad:
      return "bad";
    case fault_flaky:
      return "flaky";
    case fault_silent:
      return "silent";
    case fault_nak:
      return "nak";
    case fault_short:
      return "short";
    case fault_crc:
      return "crc";
    case fault_rnf:
      return "rnf";
    case fault_weak:
      return "weak";
    case fault_none:
      break;
  }
  return "fault";
}

// How the trace's first line names the format of a disk.
const char* FormatWords(const sio::TDiskGeometry& geometry) {
  const std::string_view name = sio::DensityName(geometry);
  return name == "ED"   ? "enhanced density"
         : name == "DD" ? "double density"
         : name == "QD" ? "double density, two sides"
                        : "single density";
}

}  // namespace

struct TVirtualInterface::TImpl {
  // The data frame a write's acknowledge asks for: its length, bytes sent from After on, at
  // the rate the drive listens at.
  struct TDataFrame {
    uint32_t Bytes = 0;  // 0: none is awaited
    double After = 0;
    double Rate = 0;
    bool HighSpeed = false;
    std::vector<THostByte> Got;
    uint8_t DriveId = sio::kDeviceD1;  // the drive whose command asked for it
  };

  struct TDevice {
    TLineState Line;
    THandle* Handle = nullptr;
    double TxFree = 0;           // when the last byte written has left the wire
    std::deque<THostByte> Host;  // bytes that may still belong to a command frame
    double CommandSince = 0;     // when COMMAND last became active
    std::deque<TRxByte> Rx;      // the drive's bytes, by the time they are due
    TDataFrame Data;
  };

  TImpl(TOptions options, TVirtualDrive drive)
      : Options(std::move(options)), Drive(std::move(drive)), Devices(Options.Devices) {
    for (const TCallFailure& failure : Options.Failures) Failures[failure.Call] = failure.Status;
  }
  ~TImpl() { Save(); }
  TImpl(const TImpl&) = delete;
  TImpl& operator=(const TImpl&) = delete;

  // save= of every drive: its disk as it is now, once something changed it; a file that cannot
  // be written is one line on stderr (nobody else is there to tell when the interface closes).
  void Save() {
    SaveDrive(Options.SavePath, Drive);
    for (const TOptions& more : Options.MoreDrives) {
      const auto it = MoreDrives.find(static_cast<uint8_t>(sio::kDeviceD1 + more.DriveNumber - 1));
      if (it != MoreDrives.end()) SaveDrive(more.SavePath, it->second);
    }
  }
  void SaveDrive(const std::string& path, TVirtualDrive& drive) {
    if (path.empty() || !drive.Changed()) return;
    std::string error;
    if (platform::ReplaceFile(path, drive.Image().AtrFile(), error)) {
      drive.TakeChanged();
      Log(Now(), trace_settings, {}, "disk saved to " + path);
    } else {
      std::fprintf(stderr, "virtual interface: save=%s cannot be written: %s\n", path.c_str(),
                   error.c_str());
    }
  }

  TOptions Options;
  TVirtualDrive Drive;  // D1
  // D2 to D4 where dN. keys put them, by device ID.
  std::map<uint8_t, TVirtualDrive> MoreDrives;
  TClock::time_point Start = platform::Now();
  std::vector<TDevice> Devices;
  // Every handle ever issued, so that a closed one never matches a later open.
  std::vector<std::unique_ptr<THandle>> Handles;
  std::map<std::string, FT_STATUS, std::less<>> Failures;
  sio::TCommandWiring Wiring;
  uint32_t Taken = 0;
  TTrace Trace;
  // unplug=: the interface is gone since PulledAt; with replug= it is back after a while (as a
  // new device: the handles of before stay dead).
  bool Pulled = false;
  bool Unplugged = false;  // the unplug has happened (it happens once)
  double PulledAt = 0;
  std::vector<const THandle*> Dead;

  // Whether the interface is on the bus now; a replug that is due happens here.
  bool Present() {
    if (!Pulled) return true;
    if (Options.ReplugSeconds >= 0 && Now() >= PulledAt + Options.ReplugSeconds) {
      Pulled = false;
      Log(Now(), trace_settings, {}, "plugged in again");
      return true;
    }
    return false;
  }

  void Pull(double t) {
    Pulled = true;
    PulledAt = t;
    for (TDevice& device : Devices) {
      if (device.Handle != nullptr) Dead.push_back(device.Handle);
      device = TDevice{};
    }
    Log(t, trace_settings, {}, "unplugged");
  }

  double Now() const { return std::chrono::duration<double>(platform::Now() - Start).count(); }

  void SleepUntil(double t) const {
    if (t == kForever || t <= Now()) return;
    platform::SleepUntil(
        Start + std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(t)));
  }

  void Log(double t, TTraceKind kind, std::vector<uint8_t> bytes, std::string text) {
    Trace.Add({t, kind, std::move(bytes), std::move(text)});
  }

  bool Failing(std::string_view call, FT_STATUS& status) const {
    const auto it = Failures.find(call);
    if (it == Failures.end()) return false;
    status = it->second;
    return true;
  }

  TDevice* Find(FT_HANDLE handle) {
    if (handle == nullptr) return nullptr;
    for (TDevice& device : Devices) {
      if (device.Handle != nullptr && static_cast<void*>(device.Handle) == handle) return &device;
    }
    return nullptr;
  }

  uint32_t IndexOf(const TDevice& device) const {
    return static_cast<uint32_t>(&device - Devices.data());
  }

  static double ByteTime(const TLineState& line) {
    const double bits = 1.0 + line.WordLength + (line.Parity != 0 ? 1 : 0) +
                        (line.StopBits == platform::FT_STOP_BITS_1 ? 1 : 2);
    return bits / line.BitRate;
  }

  // Whether the drive sees COMMAND active on the modem lines as they are now.
  bool CommandActive(const TLineState& line) const {
    switch (Wiring.Line) {
      case sio::TCommandWiring::line_dtr:
        return line.Dtr != Wiring.Inverted;
      case sio::TCommandWiring::line_none:
        return false;  // no line carries it to the drive
      case sio::TCommandWiring::line_rts:
        break;
    }
    return line.Rts != Wiring.Inverted;
  }

  void UpdateCommand(TDevice& device, double t) {
    const bool active = CommandActive(device.Line);
    if (active == device.Line.CommandActive) return;
    device.Line.CommandActive = active;
    if (!active) {
      Log(t, trace_command_idle, {}, "");
      TakeFrame(device, t);
      return;
    }
    device.CommandSince = t;
    while (!device.Host.empty() && device.Host.front().End <= t) device.Host.pop_front();
    if (device.Data.Bytes != 0) {
      Log(t, trace_settings, {},
          "the drive gives up its data frame after " + std::to_string(device.Data.Got.size()) +
              " of " + std::to_string(device.Data.Bytes) + " bytes");
      device.Data = TDataFrame{};
    }
    // A drive stops answering when the next command begins; what it sent already is on the
    // link and arrives all the same.
    const auto cut = std::find_if(device.Rx.begin(), device.Rx.end(),
                                  [t](const TRxByte& b) { return b.Sent > t; });
    const auto dropped = std::distance(cut, device.Rx.end());
    device.Rx.erase(cut, device.Rx.end());
    Log(t, trace_command_active, {},
        dropped == 0 ? "" : "the drive stops " + std::to_string(dropped) + " bytes of its answer");
  }

  // The drive that answers to a device ID, or nullptr.
  TVirtualDrive* DriveFor(uint8_t id) {
    if (id == sio::kDeviceD1) return Drive.Kind() == drive_none ? nullptr : &Drive;
    const auto it = MoreDrives.find(id);
    return it == MoreDrives.end() || it->second.Kind() == drive_none ? nullptr : &it->second;
  }
  const TVirtualDrive* DriveFor(uint8_t id) const { return const_cast<TImpl*>(this)->DriveFor(id); }
  bool AnyDrive() const {
    for (uint8_t id = sio::kDeviceD1; id < sio::kDeviceD1 + kMaxDriveNumber; ++id) {
      if (DriveFor(id) != nullptr) return true;
    }
    return false;
  }

  std::string RefusalReason(const TDevice& device, const std::vector<THostByte>& seen,
                            double released) const {
    const TLineState& line = device.Line;
    if (IndexOf(device) != 0 || !AnyDrive()) return "no drive on this bus";
    // A frame for a drive that is not there is still heard (at the rate of D1 or of the first
    // drive there is), then passed by.
    const TVirtualDrive* addressed = DriveFor(seen.front().Value);
    const TVirtualDrive& drive = addressed != nullptr ? *addressed : *FirstDrive();
    if (line.WordLength != 8 || line.StopBits != platform::FT_STOP_BITS_1 || line.Parity != 0) {
      return "the line is not 8N1";
    }
    // The frame's own rate: the host may have set another one for the answer before COMMAND
    // was released.
    if (!drive.Hears(seen.front().Rate)) {
      return Format("bit rate %.0f is more than 3%% from the drive's %.0f", seen.front().Rate,
                    TVirtualDrive::kBitRate);
    }
    if (seen.front().Start < device.CommandSince) {
      return Format("COMMAND became active %.3f ms after the frame began",
                    (device.CommandSince - seen.front().Start) * 1000);
    }
    if (seen.back().End > released) {
      return Format("COMMAND released %.3f ms before the frame's last byte left the wire",
                    (seen.back().End - released) * 1000);
    }
    if (seen.size() != 5) return std::to_string(seen.size()) + " bytes, not a command frame";
    uint8_t frame[4];
    for (size_t i = 0; i < 4; ++i) frame[i] = seen[i].Value;
    const uint8_t sum = Checksum(frame);
    if (sum != seen[4].Value) {
      return "bad checksum " + Hex(seen[4].Value) + ", expected " + Hex(sum);
    }
    if (addressed == nullptr) return "for device " + Hex(frame[0]);
    return "";
  }

  const TVirtualDrive* FirstDrive() const {
    for (uint8_t id = sio::kDeviceD1; id < sio::kDeviceD1 + kMaxDriveNumber; ++id) {
      if (const TVirtualDrive* drive = DriveFor(id); drive != nullptr) return drive;
    }
    return &Drive;
  }

  void TakeFrame(TDevice& device, double released) {
    std::vector<THostByte> seen(device.Host.begin(), device.Host.end());
    device.Host.clear();
    if (seen.empty()) {
      Log(released, trace_frame_refused, {}, "no bytes while COMMAND was active");
      return;
    }
    std::vector<uint8_t> bytes;
    bytes.reserve(seen.size());
    for (const THostByte& b : seen) bytes.push_back(b.Value);
    const std::string reason = RefusalReason(device, seen, released);
    if (!reason.empty()) {
      Log(released, trace_frame_refused, std::move(bytes), reason);
      return;
    }
    ++Taken;
    // Pulled out once: after a replug the same sector reads as any other.
    if (Options.UnplugSector != 0 && !Unplugged && IsSectorCommand(bytes[1]) &&
        (bytes[2] | (bytes[3] << 8)) == Options.UnplugSector) {
      Unplugged = true;
      Log(released, trace_frame_taken, std::move(bytes), "the interface is pulled out");
      Pull(released);
      return;
    }
    const uint8_t driveId = bytes[0];
    TVirtualDrive& drive = *DriveFor(driveId);
    drive.Advance(bytes, released);
    const double frameRate = seen.front().Rate;
    // Within a UART's tolerance the drive's own rate and the host's are as good as one: its
    // bytes are timed at the host's, unless it answers at another speed than it was asked at.
    const double driveRate = drive.AnswerRate(frameRate);
    const double answerRate =
        std::fabs(driveRate - frameRate) <= kRateTolerance * driveRate ? frameRate : driveRate;
    const bool highSpeed =
        std::fabs(answerRate - TVirtualDrive::kBitRate) > kRateTolerance * TVirtualDrive::kBitRate;
    TAnswer answer = drive.Answer(bytes, released, highSpeed);
    Log(released, trace_frame_taken, std::move(bytes), answer.Note);
    const double end = Schedule(device, answer, released, answerRate);
    if (answer.DataBytes != 0) {
      // An XF551 takes a write's data frame at its high speed.
      const double dataRate = answer.DataRate > 0 ? answer.DataRate : answerRate;
      device.Data = TDataFrame{
          answer.DataBytes, end, dataRate, highSpeed || answer.DataRate > 0, {}, driveId};
    }
  }

  // Puts the drive's answer on the link from `from` on, at rate (8N1) unless a part has a rate
  // of its own; when the last of it is sent.
  double Schedule(TDevice& device, const TAnswer& answer, double from, double rate) {
    const bool fast = Options.Pace == pace_fast;
    const double lag = Options.LatencyMs / 1000.0;
    double t = from;
    double busy = 0;
    for (const TAnswerPart& part : answer.Parts) {
      const double partRate = part.Rate > 0 ? part.Rate : rate;
      const double byteTime = 10.0 / partRate;
      t += part.Delay;
      busy += part.Delay + byteTime * static_cast<double>(part.Bytes.size());
      Log((fast ? from : t + byteTime) + lag, trace_drive_bytes, part.Bytes,
          Format("at %.0f bit/s", partRate));
      for (uint8_t b : part.Bytes) {
        t += byteTime;
        const double sent = fast ? from : t;
        device.Rx.push_back({b, sent + lag, sent, partRate});
      }
    }
    Trace.AddBusTime(busy);
    return fast ? from : t;
  }

  // Hands the drive the bytes of the data frame it awaits, once they are all there: those sent
  // after its acknowledge, while COMMAND is idle; bytes at another rate reach it garbled.
  void TakeData(TDevice& device) {
    TDataFrame& data = device.Data;
    while (data.Got.size() < data.Bytes && !device.Host.empty()) {
      if (device.Host.front().Start >= data.After) data.Got.push_back(device.Host.front());
      device.Host.pop_front();
    }
    if (data.Got.size() < data.Bytes) return;
    std::vector<uint8_t> frame;
    frame.reserve(data.Got.size());
    for (const THostByte& b : data.Got) {
      const bool garbled = std::fabs(b.Rate - data.Rate) > kRateTolerance * data.Rate;
      frame.push_back(garbled ? static_cast<uint8_t>(~b.Value ^ 0x5A) : b.Value);
    }
    const double end = data.Got.back().End;
    const double rate = data.Rate;
    const bool highSpeed = data.HighSpeed;
    TVirtualDrive* drive = DriveFor(data.DriveId);
    data = TDataFrame{};
    if (drive == nullptr) return;
    TAnswer answer = drive->AnswerData(frame, end, highSpeed);
    Log(end, trace_data_taken, std::move(frame), answer.Note);
    Schedule(device, answer, end, rate);
  }

  // The common start of every call on a handle: the failure asked for, then the handle.
  FT_STATUS Enter(std::string_view call, FT_HANDLE handle, TDevice*& device) {
    FT_STATUS status = platform::FT_OK;
    if (Failing(call, status)) return status;
    // A pulled device fails every call on its handles, as the USB stack does.
    if (handle != nullptr &&
        std::find(Dead.begin(), Dead.end(), static_cast<const THandle*>(handle)) != Dead.end()) {
      return platform::FT_IO_ERROR;
    }
    device = Find(handle);
    return device == nullptr ? platform::FT_INVALID_HANDLE : platform::FT_OK;
  }

  FT_STATUS Modem(std::string_view call, FT_HANDLE handle, bool rts, bool asserted) {
    TDevice* device = nullptr;
    if (FT_STATUS status = Enter(call, handle, device); status != platform::FT_OK) return status;
    (rts ? device->Line.Rts : device->Line.Dtr) = asserted;
    const double t = Now();
    Log(t, trace_modem, {},
        std::string(rts ? "RTS " : "DTR ") + (asserted ? "set" : "cleared") + ", COMMAND " +
            (CommandActive(device->Line) ? "active" : "idle"));
    UpdateCommand(*device, t);
    return platform::FT_OK;
  }

  FT_STATUS SetRate(TDevice& device, double rate, const std::string& how) {
    // An interface with a slow level shifter, say: it does not go faster than maxrate=.
    if (Options.MaxRate != 0 && rate > Options.MaxRate * 1.01)
      return platform::FT_INVALID_BAUD_RATE;
    device.Line.BitRate = rate;
    Log(Now(), trace_settings, {}, Format("bit rate %.1f", rate) + " (" + how + ")");
    return platform::FT_OK;
  }
};

TVirtualInterface::TVirtualInterface(std::unique_ptr<TImpl> impl) : Impl(std::move(impl)) {}
TVirtualInterface::~TVirtualInterface() = default;

FT_STATUS TVirtualInterface::FT_ListDevices(void* arg1, void* /*arg2*/, uint32_t flags) {
  FT_STATUS status = platform::FT_OK;
  if (Impl->Failing("FT_ListDevices", status)) return status;
  if ((flags & platform::FT_LIST_NUMBER_ONLY) == 0) return platform::FT_NOT_SUPPORTED;
  if (arg1 == nullptr) return platform::FT_INVALID_PARAMETER;
  *static_cast<uint32_t*>(arg1) = Impl->Present() ? static_cast<uint32_t>(Impl->Devices.size()) : 0;
  return platform::FT_OK;
}

FT_STATUS TVirtualInterface::FT_Open(int deviceNumber, FT_HANDLE* handle) {
  FT_STATUS status = platform::FT_OK;
  if (Impl->Failing("FT_Open", status)) return status;
  if (handle == nullptr) return platform::FT_INVALID_PARAMETER;
  if (!Impl->Present() || deviceNumber < 0 ||
      static_cast<size_t>(deviceNumber) >= Impl->Devices.size()) {
    return platform::FT_DEVICE_NOT_FOUND;
  }
  TImpl::TDevice& device = Impl->Devices[static_cast<size_t>(deviceNumber)];
  if (device.Handle != nullptr) return platform::FT_DEVICE_NOT_OPENED;
  const double t = Impl->Now();
  Impl->Handles.push_back(std::make_unique<THandle>(THandle{static_cast<uint32_t>(deviceNumber)}));
  device = TImpl::TDevice{};
  device.Handle = Impl->Handles.back().get();
  device.Line.Opened = true;
  device.Line.BitRate = kDefaultBaudRate;
  device.Line.CommandActive = Impl->CommandActive(device.Line);  // both modem lines cleared
  device.CommandSince = t;
  *handle = device.Handle;
  Impl->Log(t, trace_open, {}, "device " + std::to_string(deviceNumber));
  return platform::FT_OK;
}

FT_STATUS TVirtualInterface::FT_Close(FT_HANDLE handle) {
  // Closing what was pulled out frees the handle, as the vendor's library does.
  auto& dead = Impl->Dead;
  if (const auto it = std::find(dead.begin(), dead.end(), static_cast<const THandle*>(handle));
      handle != nullptr && it != dead.end()) {
    dead.erase(it);
    return platform::FT_OK;
  }
  TImpl::TDevice* device = nullptr;
  if (FT_STATUS status = Impl->Enter("FT_Close", handle, device); status != platform::FT_OK) {
    return status;
  }
  const bool driveBus = Impl->IndexOf(*device) == 0;
  *device = TImpl::TDevice{};
  Impl->Log(Impl->Now(), trace_close, {}, "");
  if (driveBus) Impl->Save();
  return platform::FT_OK;
}

FT_STATUS TVirtualInterface::FT_Read(FT_HANDLE handle, void* buffer, uint32_t bytesToRead,
                                     uint32_t* bytesReturned) {
  if (bytesReturned != nullptr) *bytesReturned = 0;
  TImpl::TDevice* device = nullptr;
  if (FT_STATUS status = Impl->Enter("FT_Read", handle, device); status != platform::FT_OK) {
    return status;
  }
  if (bytesReturned == nullptr || (buffer == nullptr && bytesToRead > 0)) {
    return platform::FT_INVALID_PARAMETER;
  }
  if (bytesToRead == 0) return platform::FT_OK;
  const double now = Impl->Now();
  const double deadline =
      device->Line.ReadTimeout == 0 ? kForever : now + device->Line.ReadTimeout / 1000.0;
  std::deque<TRxByte>& rx = device->Rx;
  double until = deadline;
  if (rx.size() >= bytesToRead) {
    until = std::min(rx[bytesToRead - 1].Due, deadline);
  } else if (deadline == kForever) {
    // Nothing else can arrive: the drive's answers are all scheduled already.
    until = rx.empty() ? now : rx.back().Due;
  }
  Impl->SleepUntil(until);
  const double t = std::max(Impl->Now(), until == kForever ? now : until);
  uint32_t got = 0;
  auto* out = static_cast<uint8_t*>(buffer);
  while (got < bytesToRead && !rx.empty() && rx.front().Due <= t) {
    // A byte sent at another rate than the chip's (3 % off) is garbage to its UART.
    const TRxByte& b = rx.front();
    const bool garbled = std::fabs(b.Rate - device->Line.BitRate) > kRateTolerance * b.Rate;
    out[got++] = garbled ? static_cast<uint8_t>(~b.Value ^ 0x5A) : b.Value;
    rx.pop_front();
  }
  *bytesReturned = got;
  if (got < bytesToRead && deadline != kForever) {
    Impl->Log(t, trace_read_timeout, {},
              std::to_string(got) + " of " + std::to_string(bytesToRead) + " bytes after " +
                  std::to_string(device->Line.ReadTimeout) + " ms");
  }
  return platform::FT_OK;
}

FT_STATUS TVirtualInterface::FT_Write(FT_HANDLE handle, const void* buffer, uint32_t bytesToWrite,
                                      uint32_t* bytesWritten) {
  if (bytesWritten != nullptr) *bytesWritten = 0;
  TImpl::TDevice* device = nullptr;
  if (FT_STATUS status = Impl->Enter("FT_Write", handle, device); status != platform::FT_OK) {
    return status;
  }
  if (bytesWritten == nullptr || (buffer == nullptr && bytesToWrite > 0)) {
    return platform::FT_INVALID_PARAMETER;
  }
  if (bytesToWrite == 0) return platform::FT_OK;
  const double now = Impl->Now();
  const double wireTime = TImpl::ByteTime(device->Line);
  // A data frame the drive awaits: unpaced, it takes no time on the wire, as the drive's own
  // answers take none.
  const bool dataFrame = device->Data.Bytes != 0 && !device->Line.CommandActive;
  const double byteTime = dataFrame && Impl->Options.Pace == pace_fast ? 0 : wireTime;
  const double deadline =
      device->Line.WriteTimeout == 0 ? kForever : now + device->Line.WriteTimeout / 1000.0;
  if (!device->Line.CommandActive && !dataFrame) {
    while (!device->Host.empty() && device->Host.front().End <= now) device->Host.pop_front();
  }
  const double first = std::max(now, device->TxFree);
  uint32_t count = 0;
  double accepted = now;
  for (; count < bytesToWrite; ++count) {
    // A byte enters the interface once fewer than tx_capacity bytes wait ahead of it.
    const double start = first + count * byteTime;
    const double entry = std::max(now, start - kTxCapacity * byteTime);
    if (entry > deadline) break;
    accepted = entry;
  }
  Impl->SleepUntil(accepted);
  const auto* in = static_cast<const uint8_t*>(buffer);
  for (uint32_t i = 0; i < count; ++i) {
    const double start = first + i * byteTime;
    device->Host.push_back({in[i], start, start + byteTime, device->Line.BitRate});
  }
  if (count > 0) device->TxFree = first + count * byteTime;
  *bytesWritten = count;
  Impl->Trace.AddBusTime(count * wireTime);
  Impl->Log(first, trace_host_bytes, std::vector<uint8_t>(in, in + count),
            count < bytesToWrite ? std::to_string(count) + " of " + std::to_string(bytesToWrite) +
                                       " bytes by the write timeout"
                                 : "");
  if (dataFrame) Impl->TakeData(*device);
  return platform::FT_OK;
}

FT_STATUS TVirtualInterface::FT_SetBaudRate(FT_HANDLE handle, uint32_t baudRate) {
  TImpl::TDevice* device = nullptr;
  if (FT_STATUS status = Impl->Enter("FT_SetBaudRate", handle, device); status != platform::FT_OK) {
    return status;
  }
  if (baudRate == 0) return platform::FT_INVALID_BAUD_RATE;
  // The chip divides 3 MHz by a divisor in eighths; 0 and 1 stand for 3 and 2 Mbit/s.
  const double divisor = std::round(24e6 / baudRate) / 8.0;
  double rate = 0;
  if (divisor < 1.5) {
    rate = 3e6;
  } else if (divisor < 2) {
    rate = 2e6;
  } else if (divisor <= 16383.875) {
    rate = 3e6 / divisor;
  } else {
    return platform::FT_INVALID_BAUD_RATE;
  }
  return Impl->SetRate(*device, rate, "baud rate " + std::to_string(baudRate));
}

FT_STATUS TVirtualInterface::FT_SetDivisor(FT_HANDLE handle, uint32_t divisorCode) {
  TImpl::TDevice* device = nullptr;
  if (FT_STATUS status = Impl->Enter("FT_SetDivisor", handle, device); status != platform::FT_OK) {
    return status;
  }
  if (divisorCode > 0x1FFFF) return platform::FT_INVALID_PARAMETER;
  static constexpr double kFractions[8] = {0, 0.5, 0.25, 0.125, 0.375, 0.625, 0.75, 0.875};
  const uint32_t whole = divisorCode & 0x3FFF;
  const double fraction = kFractions[(divisorCode >> 14) & 7];
  double rate = 0;
  if (whole == 0) {
    rate = 3e6;
  } else if (whole == 1 && fraction == 0) {
    rate = 2e6;
  } else {
    rate = 3e6 / (whole + fraction);
  }
  char code[16];
  std::snprintf(code, sizeof code, "0x%X", divisorCode);
  return Impl->SetRate(*device, rate, std::string("divisor code ") + code);
}

FT_STATUS TVirtualInterface::FT_SetDataCharacteristics(FT_HANDLE handle, uint8_t wordLength,
                                                       uint8_t stopBits, uint8_t parity) {
  TImpl::TDevice* device = nullptr;
  if (FT_STATUS status = Impl->Enter("FT_SetDataCharacteristics", handle, device);
      status != platform::FT_OK) {
    return status;
  }
  if ((wordLength != 7 && wordLength != 8) || (stopBits != 0 && stopBits != 2) || parity > 4) {
    return platform::FT_INVALID_PARAMETER;
  }
  device->Line.WordLength = wordLength;
  device->Line.StopBits = stopBits;
  device->Line.Parity = parity;
  Impl->Log(Impl->Now(), trace_settings, {},
            "data characteristics " + std::to_string(wordLength) + " bits, stop code " +
                std::to_string(stopBits) + ", parity code " + std::to_string(parity));
  return platform::FT_OK;
}

FT_STATUS TVirtualInterface::FT_SetFlowControl(FT_HANDLE handle, uint16_t flowControl,
                                               uint8_t /*xon*/, uint8_t /*xoff*/) {
  TImpl::TDevice* device = nullptr;
  if (FT_STATUS status = Impl->Enter("FT_SetFlowControl", handle, device);
      status != platform::FT_OK) {
    return status;
  }
  if (flowControl != 0x0000 && flowControl != 0x0100 && flowControl != 0x0200 &&
      flowControl != 0x0400) {
    return platform::FT_INVALID_PARAMETER;
  }
  device->Line.FlowControl = flowControl;
  Impl->Log(Impl->Now(), trace_settings, {}, "flow control " + Hex(flowControl));
  return platform::FT_OK;
}

FT_STATUS TVirtualInterface::FT_SetRts(FT_HANDLE handle) {
  return Impl->Modem("FT_SetRts", handle, true, true);
}
FT_STATUS TVirtualInterface::FT_ClrRts(FT_HANDLE handle) {
  return Impl->Modem("FT_ClrRts", handle, true, false);
}
FT_STATUS TVirtualInterface::FT_SetDtr(FT_HANDLE handle) {
  return Impl->Modem("FT_SetDtr", handle, false, true);
}
FT_STATUS TVirtualInterface::FT_ClrDtr(FT_HANDLE handle) {
  return Impl->Modem("FT_ClrDtr", handle, false, false);
}

FT_STATUS TVirtualInterface::FT_Purge(FT_HANDLE handle, uint32_t mask) {
  TImpl::TDevice* device = nullptr;
  if (FT_STATUS status = Impl->Enter("FT_Purge", handle, device); status != platform::FT_OK) {
    return status;
  }
  FT_STATUS status = platform::FT_OK;
  if ((mask & platform::FT_PURGE_RX) != 0 && Impl->Failing("FT_Purge_RX", status)) return status;
  if ((mask & platform::FT_PURGE_TX) != 0 && Impl->Failing("FT_Purge_TX", status)) return status;
  if ((mask & ~(platform::FT_PURGE_RX | platform::FT_PURGE_TX)) != 0) {
    return platform::FT_INVALID_PARAMETER;
  }
  const double t = Impl->Now();
  if ((mask & platform::FT_PURGE_RX) != 0) {
    // Only what has arrived: the drive's later bytes are still on their way.
    size_t dropped = 0;
    while (!device->Rx.empty() && device->Rx.front().Due <= t) {
      device->Rx.pop_front();
      ++dropped;
    }
    Impl->Log(t, trace_purge, {}, "RX, " + std::to_string(dropped) + " bytes dropped");
  }
  if ((mask & platform::FT_PURGE_TX) != 0) {
    size_t dropped = 0;
    while (!device->Host.empty() && device->Host.back().Start > t) {
      device->Host.pop_back();
      ++dropped;
    }
    device->TxFree = device->Host.empty() ? std::min(device->TxFree, t) : device->Host.back().End;
    Impl->Log(t, trace_purge, {}, "TX, " + std::to_string(dropped) + " bytes dropped");
  }
  return platform::FT_OK;
}

FT_STATUS TVirtualInterface::FT_SetTimeouts(FT_HANDLE handle, uint32_t readTimeout,
                                            uint32_t writeTimeout) {
  TImpl::TDevice* device = nullptr;
  if (FT_STATUS status = Impl->Enter("FT_SetTimeouts", handle, device); status != platform::FT_OK) {
    return status;
  }
  device->Line.ReadTimeout = readTimeout;
  device->Line.WriteTimeout = writeTimeout;
  Impl->Log(Impl->Now(), trace_settings, {},
            "timeouts read " + std::to_string(readTimeout) + " ms, write " +
                std::to_string(writeTimeout) + " ms");
  return platform::FT_OK;
}

FT_STATUS TVirtualInterface::FT_CreateDeviceInfoList(uint32_t* numDevices) {
  FT_STATUS status = platform::FT_OK;
  if (Impl->Failing("FT_CreateDeviceInfoList", status)) return status;
  if (numDevices == nullptr) return platform::FT_INVALID_PARAMETER;
  *numDevices = Impl->Present() ? static_cast<uint32_t>(Impl->Devices.size()) : 0;
  return platform::FT_OK;
}

FT_STATUS TVirtualInterface::FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list,
                                                  uint32_t* numDevices) {
  FT_STATUS status = platform::FT_OK;
  if (Impl->Failing("FT_GetDeviceInfoList", status)) return status;
  if (list == nullptr || numDevices == nullptr) return platform::FT_INVALID_PARAMETER;
  const uint32_t listed = Impl->Present() ? static_cast<uint32_t>(Impl->Devices.size()) : 0;
  const uint32_t count = std::min(*numDevices, listed);
  for (uint32_t i = 0; i < count; ++i) {
    const TImpl::TDevice& device = Impl->Devices[i];
    FT_DEVICE_LIST_INFO_NODE& node = list[i];
    node = FT_DEVICE_LIST_INFO_NODE{};
    node.Flags = device.Handle != nullptr ? kFtFlagsOpened : 0;
    node.Type = kFtDevice232r;
    node.ID = kFt232rId;
    node.LocId = 0x0101 + i;
    const std::string serial = DeviceSerial(Impl->Options.Serial, i);
    std::memcpy(node.SerialNumber, serial.data(),
                std::min(serial.size(), sizeof node.SerialNumber));
    std::memcpy(node.Description, kDescription, std::strlen(kDescription));
    node.ftHandle = device.Handle;
  }
  *numDevices = count;
  return platform::FT_OK;
}

FT_STATUS TVirtualInterface::FT_SetBitMode(FT_HANDLE handle, uint8_t mask, uint8_t mode) {
  TImpl::TDevice* device = nullptr;
  if (FT_STATUS status = Impl->Enter("FT_SetBitMode", handle, device); status != platform::FT_OK) {
    return status;
  }
  if (!ValidBitMode(mode)) return platform::FT_INVALID_PARAMETER;
  device->Line.BitMask = mask;
  device->Line.BitMode = mode;
  Impl->Log(Impl->Now(), trace_settings, {}, "bit mode " + Hex(mode) + ", mask " + Hex(mask));
  return platform::FT_OK;
}

void TVirtualInterface::SetCommandWiring(sio::TCommandWiring wiring) {
  Impl->Wiring = wiring;
  const double t = Impl->Now();
  for (TImpl::TDevice& device : Impl->Devices) {
    if (device.Handle != nullptr) Impl->UpdateCommand(device, t);
  }
}

std::vector<TTraceEvent> TVirtualInterface::Trace() const { return Impl->Trace.Events(); }
void TVirtualInterface::ClearTrace() { Impl->Trace.Clear(); }
double TVirtualInterface::IdealBusTime() const { return Impl->Trace.BusTime(); }
uint32_t TVirtualInterface::FramesTaken() const { return Impl->Taken; }

const THostileDrive* TVirtualInterface::Hostile() const { return Impl->Drive.HostileDrive(); }

void TVirtualInterface::SetHostileEntropy(std::function<std::optional<uint8_t>()> entropy) {
  Impl->Drive.SetHostile(std::make_shared<THostileDrive>(std::move(entropy)));
}

TLineState TVirtualInterface::Line(uint32_t device) const {
  return device < Impl->Devices.size() ? Impl->Devices[device].Line : TLineState{};
}

namespace {

// The disk of image= (or one of disks=), or the built-in demo disk for an empty path; false
// with a one-line message.
bool LoadDisk(const std::string& path, TDiskImage& image, std::string& error) {
  const std::string prefix = "virtual interface: ";
  std::vector<uint8_t> bytes;
  std::string source = "the built-in demo disk";
  if (path.empty()) {
    try {
      const auto blob = platform::FindResource("DEMODISK");
      bytes.assign(blob.begin(), blob.end());
    } catch (const platform::EPlatformError&) {
      error = prefix + "the built-in demo disk is missing from this build";
      return false;
    }
  } else {
    source = "image=" + path;
    std::ifstream file(platform::PathOf(path), std::ios::binary);
    // No ATR of the three densities comes near this; it keeps a stray huge file out of memory.
    constexpr std::streamsize kMaxSize = 1 << 20;
    std::vector<char> data(kMaxSize + 1);
    if (file) file.read(data.data(), kMaxSize + 1);
    if (!file && !file.eof()) {
      error = prefix + source + " cannot be read";
      return false;
    }
    if (file.gcount() > kMaxSize) {
      error = prefix + source + " is too large for a disk image";
      return false;
    }
    bytes.assign(data.begin(), data.begin() + file.gcount());
  }
  std::string why;
  if (!TDiskImage::Parse(bytes, image, why)) {
    error = prefix + source + ": " + why;
    return false;
  }
  return true;
}

// The sectors the fault keys name are on the disk source names.
bool FaultsFit(const TOptions& parsed, const TDiskImage& image, const std::string& source,
               std::string& error) {
  const std::string prefix = "virtual interface: ";
  for (const auto& [sector, fault] : parsed.Faults) {
    if (sector > image.SectorCount()) {
      error = prefix;
      error += FaultKey(fault);
      error += "=" + std::to_string(sector) + ": ";
      error += source + " has " + std::to_string(image.SectorCount()) + " sectors";
      return false;
    }
  }
  for (const auto& [key, sectors] :
       {std::pair<const char*, const std::set<uint16_t>&>{"wbad", parsed.WriteFaults.Bad},
        {"wcorrupt", parsed.WriteFaults.Corrupt}}) {
    if (!sectors.empty() && *sectors.rbegin() > image.SectorCount()) {
      error = prefix + key;
      error += "=" + std::to_string(*sectors.rbegin()) + ": ";
      error += source + " has " + std::to_string(image.SectorCount()) + " sectors";
      return false;
    }
  }
  return true;
}

// A 1050 has one head: a disk of two sides is not one it can hold.
bool DiskFits(const TOptions& parsed, const TDiskImage& image, const std::string& source,
              std::string& error) {
  if (parsed.Drive != drive_1050 || image.Geometry().Sides == 1) return true;
  error = "virtual interface: " + source +
          " has two sides: a 1050 holds none such (drive=percom or drive=xf551 does)";
  return false;
}

// An ATX disk's sectors are places on the turn: only a drive with a mechanism, at the wire's
// pace, finds them there.
bool AtxFits(const TOptions& parsed, TPace pace, const TDiskImage& image, const std::string& source,
             std::string& error) {
  if (image.Atx() == nullptr) return true;
  if (pace != pace_wire) {
    error = "virtual interface: " + source +
            " is an ATX disk: its sectors come round at their places only at pace=wire";
    return false;
  }
  if (parsed.Drive == drive_hostile || TimingsOf(parsed.Speed).EmulatorLatency > 0) {
    error = "virtual interface: " + source +
            " is an ATX disk: it needs a drive that turns it (drive=1050, percom or xf551 at its "
            "own speed)";
    return false;
  }
  return true;
}

std::string DiskSource(const TOptions& parsed, const std::string& path) {
  if (parsed.BlankGiven) {
    return "blank=" + std::string(sio::DensityName(GeometryOf(parsed.Blank)));
  }
  return path.empty() ? std::string("the built-in demo disk") : "image=" + path;
}

const char* DriveName(TDriveKind kind) {
  switch (kind) {
    case drive_1050:
      return "1050";
    case drive_percom:
      return "percom";
    case drive_xf551:
      return "xf551";
    case drive_hostile:
      return "hostile";
    case drive_none:
      break;
  }
  return "none";
}

// One drive as its keys describe it, on a bus of that pace, with the line the trace opens with.
bool BuildDrive(const TOptions& parsed, TPace pace, std::optional<TVirtualDrive>& out,
                std::string& summary, std::string& error) {
  TDiskImage image;
  TWriteFaults writeFaults = parsed.WriteFaults;
  if (parsed.BlankGiven) {
    image = TDiskImage::Zeroed(GeometryOf(parsed.Blank));
    writeFaults.Unformatted = true;
  } else if (!LoadDisk(parsed.ImagePath, image, error)) {
    return false;
  }
  const std::string source = DiskSource(parsed, parsed.ImagePath);
  if (!DiskFits(parsed, image, source, error) || !FaultsFit(parsed, image, source, error) ||
      !AtxFits(parsed, pace, image, source, error)) {
    return false;
  }
  std::vector<TDiskImage> next;
  for (const std::string& path : parsed.NextDisks) {
    TDiskImage disk;
    if (!LoadDisk(path, disk, error) || !DiskFits(parsed, disk, "image=" + path, error) ||
        !FaultsFit(parsed, disk, "image=" + path, error) ||
        !AtxFits(parsed, pace, disk, "image=" + path, error)) {
      return false;
    }
    next.push_back(std::move(disk));
  }
  if (!parsed.SavePath.empty()) {
    std::error_code code;
    std::filesystem::path folder = std::filesystem::path(parsed.SavePath).parent_path();
    if (folder.empty()) folder = ".";
    if (!std::filesystem::is_directory(folder, code)) {
      error = "virtual interface: save=" + parsed.SavePath + ": the folder " + folder.string() +
              " does not exist";
      return false;
    }
  }
  summary = std::string("drive ") + DriveName(parsed.Drive) + ", " + source + " (" +
            FormatWords(image.Geometry()) + ", " + std::to_string(image.SectorCount()) +
            " sectors)";
  if (parsed.DisksGiven) summary += ", " + std::to_string(next.size()) + " disks after it";
  TVirtualDrive drive(parsed.Drive, std::move(image), parsed.Faults);
  drive.SetPercomOverride(parsed.Percom);
  if (parsed.Drive != drive_xf551) drive.SetSpeed(parsed.Speed);
  drive.SetPaced(pace == pace_wire);
  drive.SetFailingReads(parsed.FailingReads);
  drive.SetSeed(parsed.Seed);
  drive.SetPercomOneSide(parsed.PercomOneSide);
  drive.SetReportsSingle(parsed.ReportsSingle);
  drive.SetGarbageHighSpeed(parsed.GarbageHighSpeed);
  drive.SetHighSpeedBad(parsed.HighSpeedBad);
  if (parsed.Drive == drive_hostile) {
    auto random = std::make_shared<std::mt19937>(parsed.Seed);
    drive.SetHostile(std::make_shared<THostileDrive>(
        [random]() -> std::optional<uint8_t> { return static_cast<uint8_t>((*random)() >> 24); }));
  }
  drive.SetDriveFaults(parsed.DriveFaults);
  drive.SetWriteFaults(std::move(writeFaults));
  drive.SetFlakyFailures(parsed.FlakyFailures);
  if (parsed.DisksGiven) drive.SetNextDisks(std::move(next), parsed.ChangeSeconds);
  out.emplace(std::move(drive));
  return true;
}

}  // namespace

std::unique_ptr<TVirtualInterface> CreateVirtualInterface(std::string_view options,
                                                          std::string& error) {
  TOptions parsed;
  if (!ParseOptions(options, parsed, error)) return nullptr;

  std::optional<TVirtualDrive> first;
  std::string summary;
  if (!BuildDrive(parsed, parsed.Pace, first, summary, error)) return nullptr;
  summary += std::string(", pace ") + (parsed.Pace == pace_fast ? "fast" : "wire");
  std::map<uint8_t, TVirtualDrive> more;
  std::vector<std::string> moreSummaries;
  for (const TOptions& drive : parsed.MoreDrives) {
    std::optional<TVirtualDrive> built;
    std::string line;
    if (!BuildDrive(drive, parsed.Pace, built, line, error)) {
      error.insert(std::min(error.size(), std::strlen("virtual interface: ")),
                   "D" + std::to_string(drive.DriveNumber) + ": ");
      return nullptr;
    }
    more.emplace(static_cast<uint8_t>(sio::kDeviceD1 + drive.DriveNumber - 1), std::move(*built));
    moreSummaries.push_back("D" + std::to_string(drive.DriveNumber) + ": " + line);
  }
  const std::string tracePath = parsed.TracePath;
  auto impl = std::make_unique<TVirtualInterface::TImpl>(std::move(parsed), std::move(*first));
  impl->MoreDrives = std::move(more);
  if (!tracePath.empty() && !impl->Trace.OpenFile(tracePath)) {
    error = "virtual interface: trace=" + tracePath + " cannot be written";
    return nullptr;
  }
  impl->Log(0, trace_settings, {}, summary);
  for (std::string& line : moreSummaries) impl->Log(0, trace_settings, {}, std::move(line));
  return std::make_unique<TVirtualInterface>(std::move(impl));
}

}  // namespace sim
