#include "platform/win32/ComLibrary.h"

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "platform/BitRate.h"
#include "platform/PortOptions.h"
#include "platform/win32/Text.h"

namespace platform {

namespace com {

std::string DevicePath(std::string_view port) {
  if (port.rfind("\\\\.\\", 0) == 0) return std::string(port);
  return "\\\\.\\" + std::string(port);
}

}  // namespace com

namespace {

constexpr uint16_t kFlowRtsCts = 0x0100;
constexpr uint16_t kFlowDtrDsr = 0x0200;
constexpr uint16_t kFlowXonXoff = 0x0400;

// The vendor's device type for a chip it does not know.
constexpr uint32_t kDeviceUnknown = 3;
constexpr uint32_t kFlagOpened = 1;

// A port that is no longer there: unplugged, its driver gone.
bool VanishedError(DWORD error) {
  return error == ERROR_BAD_COMMAND || error == ERROR_DEVICE_REMOVED ||
         error == ERROR_GEN_FAILURE || error == ERROR_OPERATION_ABORTED ||
         error == ERROR_DEVICE_NOT_CONNECTED || error == ERROR_FILE_NOT_FOUND;
}

FT_STATUS OpenStatus(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_NAME:
      return FT_DEVICE_NOT_FOUND;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return FT_DEVICE_NOT_OPENED;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return FT_INSUFFICIENT_RESOURCES;
    default:
      return FT_IO_ERROR;
  }
}

struct TLine {
  uint32_t BitRate = 19200;
  uint8_t DataBits = 8;
  bool TwoStopBits = false;
  BYTE Parity = NOPARITY;
  bool RtsCts = false;
  bool XonXoff = false;
  uint8_t Xon = 0x11;
  uint8_t Xoff = 0x13;
};

struct TPort {
  HANDLE Handle = INVALID_HANDLE_VALUE;
  uintptr_t Id = 0;
  bool Gone = false;
  TLine Line;
  // The modem lines as last set: a new DCB keeps them.
  bool Rts = false;
  bool Dtr = false;
};

class TComLibrary final : public TFtdiLibrary {
 public:
  TComLibrary(std::string port, bool modemLines)
      : Port(std::move(port)), Path(com::DevicePath(Port)), ModemLines(modemLines) {}
  ~TComLibrary() override {
    if (Open.Handle != INVALID_HANDLE_VALUE) FT_Close(HandleOf(Open.Id));
  }
  TComLibrary(const TComLibrary&) = delete;
  TComLibrary& operator=(const TComLibrary&) = delete;

  std::string TakeErrorText() override { return std::exchange(ErrorText, std::string()); }

  FT_STATUS FT_ListDevices(void* arg1, void* /*arg2*/, uint32_t flags) override {
    if (flags != FT_LIST_NUMBER_ONLY || arg1 == nullptr) return FT_INVALID_PARAMETER;
    *static_cast<uint32_t*>(arg1) = 1;
    return FT_OK;
  }

  FT_STATUS FT_CreateDeviceInfoList(uint32_t* numDevices) override {
    if (numDevices == nullptr) return FT_INVALID_PARAMETER;
    *numDevices = 1;
    return FT_OK;
  }

  FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, uint32_t* numDevices) override {
    if (list == nullptr || numDevices == nullptr) return FT_INVALID_PARAMETER;
    if (*numDevices == 0) return FT_OK;
    // A COM port says nothing of the chip behind it: the port's name stands for both texts.
    FT_DEVICE_LIST_INFO_NODE node{};
    node.Flags = IsOpen() ? kFlagOpened : 0;
    node.Type = kDeviceUnknown;
    CopyText(node.SerialNumber, sizeof node.SerialNumber, Port);
    CopyText(node.Description, sizeof node.Description, Port);
    node.ftHandle = IsOpen() ? HandleOf(Open.Id) : nullptr;
    list[0] = node;
    *numDevices = 1;
    return FT_OK;
  }

  FT_STATUS FT_Open(int deviceNumber, FT_HANDLE* handle) override {
    if (handle == nullptr) return FT_INVALID_PARAMETER;
    if (deviceNumber != 0) return FT_DEVICE_NOT_FOUND;
    if (IsOpen()) return FT_DEVICE_NOT_OPENED;
    // No sharing: another program opening the port while we drive the bus would steal the
    // drive's answers.
    const HANDLE port = ::CreateFileW(win32::Widen(Path).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
      const DWORD error = ::GetLastError();
      ErrorText = OpenFailureText(error);
      return OpenStatus(error);
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (::GetCommState(port, &dcb) == 0) {
      ::CloseHandle(port);
      ErrorText = "The port " + Port + " is not a serial port";
      return FT_DEVICE_NOT_OPENED;
    }
    TPort opened;
    opened.Handle = port;
    if (const DWORD error = ApplyLine(opened, opened.Line); error != 0) {
      ::CloseHandle(port);
      ErrorText = "Cannot set up the port " + Port + ": " + win32::ErrorText(error);
      return OpenStatus(error);
    }
    // Both lines start cleared; a port that cannot clear them has none.
    if (ModemLines &&
        (::EscapeCommFunction(port, CLRRTS) == 0 || ::EscapeCommFunction(port, CLRDTR) == 0)) {
      const DWORD error = ::GetLastError();
      ::CloseHandle(port);
      ErrorText = "The port " + Port + " has no modem lines (" + win32::ErrorText(error) +
                  "); use --interface com:" + Port + ",command=none";
      return FT_DEVICE_NOT_OPENED;
    }
    if (const DWORD error = ApplyTimeouts(port, 0, 0); error != 0) {
      ::CloseHandle(port);
      ErrorText = "Cannot set the timeouts of " + Port + ": " + win32::ErrorText(error);
      return FT_IO_ERROR;
    }
    ::PurgeComm(port, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT);
    opened.Id = NextId++;
    Open = opened;
    *handle = HandleOf(Open.Id);
    return FT_OK;
  }

  FT_STATUS FT_Close(FT_HANDLE handle) override {
    if (!Valid(handle)) return FT_INVALID_HANDLE;
    const HANDLE port = Open.Handle;
    Open = TPort{};
    // A vanished port's handle still closes; its failure says nothing then.
    ::CloseHandle(port);
    return FT_OK;
  }

  FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, uint32_t bytesToRead,
                    uint32_t* bytesReturned) override {
    if (bytesReturned != nullptr) *bytesReturned = 0;
    if (!Valid(handle)) return FT_INVALID_HANDLE;
    if (buffer == nullptr || bytesReturned == nullptr) return FT_INVALID_PARAMETER;
    if (Open.Gone) return FT_IO_ERROR;
    // The read timeout is the port's own total timeout: ReadFile returns after all the bytes
    // or when it ran out, with what came.
    DWORD got = 0;
    if (::ReadFile(Open.Handle, buffer, bytesToRead, &got, nullptr) == 0) {
      *bytesReturned = got;
      return Failed(::GetLastError());
    }
    *bytesReturned = got;
    return FT_OK;
  }

  FT_STATUS FT_Write(FT_HANDLE handle, const void* buffer, uint32_t bytesToWrite,
                     uint32_t* bytesWritten) override {
    if (bytesWritten != nullptr) *bytesWritten = 0;
    if (!Valid(handle)) return FT_INVALID_HANDLE;
    if (buffer == nullptr || bytesWritten == nullptr) return FT_INVALID_PARAMETER;
    if (Open.Gone) return FT_IO_ERROR;
    DWORD sent = 0;
    if (::WriteFile(Open.Handle, buffer, bytesToWrite, &sent, nullptr) == 0) {
      *bytesWritten = sent;
      return Failed(::GetLastError());
    }
    *bytesWritten = sent;
    // The caller releases COMMAND after the write: the frame must be on the wire by then, not
    // in the driver's queue. FlushFileBuffers waits for the port's transmit buffer to drain.
    if (sent != 0 && ::FlushFileBuffers(Open.Handle) == 0) return Failed(::GetLastError());
    return FT_OK;
  }

  FT_STATUS FT_SetBaudRate(FT_HANDLE handle, uint32_t baudRate) override {
    if (!Valid(handle)) return FT_INVALID_HANDLE;
    if (baudRate == 0) return FT_INVALID_BAUD_RATE;
    return SetBitRate(baudRate);
  }

  FT_STATUS FT_SetDivisor(FT_HANDLE handle, uint32_t divisorCode) override {
    if (!Valid(handle)) return FT_INVALID_HANDLE;
    return SetBitRate(DivisorCodeBitRate(divisorCode));
  }

  FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, uint8_t wordLength, uint8_t stopBits,
                                      uint8_t parity) override {
    if (!Valid(handle)) return FT_INVALID_HANDLE;
    // Parity codes 0 to 4: none, odd, even, mark, space; stop bits 0: one, 2: two (1: one and a
    // half, which only five-bit words have on Windows).
    static constexpr BYTE kParities[] = {NOPARITY, ODDPARITY, EVENPARITY, MARKPARITY, SPACEPARITY};
    if (wordLength < 5 || wordLength > 8 || (stopBits != 0 && stopBits != 2) || parity > 4) {
      return FT_INVALID_PARAMETER;
    }
    TLine line = Open.Line;
    line.DataBits = wordLength;
    line.TwoStopBits = stopBits == 2;
    line.Parity = kParities[parity];
    return Apply(line, FT_INVALID_PARAMETER);
  }

  FT_STATUS FT_SetFlowControl(FT_HANDLE handle, uint16_t flowControl, uint8_t xon,
                              uint8_t xoff) override {
    if (!Valid(handle)) return FT_INVALID_HANDLE;
    // DSR/DTR handshake would take the DTR line that may carry COMMAND.
    if (flowControl != 0 && flowControl != kFlowRtsCts && flowControl != kFlowXonXoff) {
      return flowControl == kFlowDtrDsr ? FT_NOT_SUPPORTED : FT_INVALID_PARAMETER;
    }
    TLine line = Open.Line;
    line.RtsCts = flowControl == kFlowRtsCts;
    line.XonXoff = flowControl == kFlowXonXoff;
    line.Xon = xon;
    line.Xoff = xoff;
    return Apply(line, FT_INVALID_PARAMETER);
  }

  FT_STATUS FT_SetRts(FT_HANDLE handle) override { return ModemLine(handle, SETRTS); }
  FT_STATUS FT_ClrRts(FT_HANDLE handle) override { return ModemLine(handle, CLRRTS); }
  FT_STATUS FT_SetDtr(FT_HANDLE handle) override { return ModemLine(handle, SETDTR); }
  FT_STATUS FT_ClrDtr(FT_HANDLE handle) override { return ModemLine(handle, CLRDTR); }

  FT_STATUS FT_Purge(FT_HANDLE handle, uint32_t mask) override {
    if (!Valid(handle)) return FT_INVALID_HANDLE;
    if (Open.Gone) return FT_IO_ERROR;
    DWORD flags = 0;
    if ((mask & FT_PURGE_RX) != 0) flags |= PURGE_RXCLEAR | PURGE_RXABORT;
    if ((mask & FT_PURGE_TX) != 0) flags |= PURGE_TXCLEAR | PURGE_TXABORT;
    if (flags == 0) return FT_OK;
    return ::PurgeComm(Open.Handle, flags) != 0 ? FT_OK : Failed(::GetLastError());
  }

  FT_STATUS FT_SetTimeouts(FT_HANDLE handle, uint32_t readTimeout, uint32_t writeTimeout) override {
    if (!Valid(handle)) return FT_INVALID_HANDLE;
    if (Open.Gone) return FT_IO_ERROR;
    const DWORD error = ApplyTimeouts(Open.Handle, readTimeout, writeTimeout);
    return error == 0 ? FT_OK : Failed(error);
  }

  // A plain port has no CBUS pins to set.
  FT_STATUS FT_SetBitMode(FT_HANDLE handle, uint8_t /*mask*/, uint8_t /*mode*/) override {
    return Valid(handle) ? FT_OK : FT_INVALID_HANDLE;
  }

 private:
  // Handles are numbers, so that a stale one never matches a later open.
  static FT_HANDLE HandleOf(uintptr_t id) {
    return reinterpret_cast<FT_HANDLE>(id);  // NOLINT(performance-no-int-to-ptr)
  }

  static void CopyText(char* member, std::size_t size, const std::string& text) {
    // The member needs no NUL when the text fills it (readers stop at its end).
    std::memset(member, 0, size);
    std::copy_n(text.begin(), std::min(size, text.size()), member);
  }

  // Total timeouts only: a read returns after all its bytes or after readMs (0: no limit).
  static DWORD ApplyTimeouts(HANDLE port, uint32_t readMs, uint32_t writeMs) {
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = 0;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = readMs;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = writeMs;
    return ::SetCommTimeouts(port, &timeouts) != 0 ? 0 : ::GetLastError();
  }

  // The whole line in one DCB; the modem lines keep the state last set. 0 or the error.
  static DWORD ApplyLine(const TPort& port, const TLine& line) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (::GetCommState(port.Handle, &dcb) == 0) return ::GetLastError();
    dcb.BaudRate = line.BitRate;
    dcb.fBinary = TRUE;
    dcb.fParity = line.Parity != NOPARITY ? TRUE : FALSE;
    dcb.Parity = line.Parity;
    dcb.ByteSize = line.DataBits;
    dcb.StopBits = line.TwoStopBits ? TWOSTOPBITS : ONESTOPBIT;
    dcb.fOutxCtsFlow = line.RtsCts ? TRUE : FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fDtrControl = port.Dtr ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    dcb.fRtsControl =
        line.RtsCts ? RTS_CONTROL_HANDSHAKE : (port.Rts ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE);
    dcb.fOutX = line.XonXoff ? TRUE : FALSE;
    dcb.fInX = line.XonXoff ? TRUE : FALSE;
    dcb.XonChar = static_cast<char>(line.Xon);
    dcb.XoffChar = static_cast<char>(line.Xoff);
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    return ::SetCommState(port.Handle, &dcb) != 0 ? 0 : ::GetLastError();
  }

  std::string OpenFailureText(DWORD error) const {
    std::string text = "Cannot open the port " + Port + ": " + win32::ErrorText(error);
    if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
      text += " (another program has it open)";
    } else if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      text += " (no such port: the Device Manager lists the COM ports under Ports)";
    }
    return text;
  }

  bool IsOpen() const { return Open.Handle != INVALID_HANDLE_VALUE; }

  bool Valid(FT_HANDLE handle) const {
    return IsOpen() && handle != nullptr && handle == HandleOf(Open.Id);
  }

  FT_STATUS Failed(DWORD error) {
    if (VanishedError(error)) {
      Open.Gone = true;
      return FT_IO_ERROR;
    }
    return error == ERROR_INVALID_PARAMETER ? FT_INVALID_PARAMETER : FT_IO_ERROR;
  }

  FT_STATUS Apply(const TLine& line, FT_STATUS refused) {
    if (Open.Gone) return FT_IO_ERROR;
    if (const DWORD error = ApplyLine(Open, line); error != 0) {
      return error == ERROR_INVALID_PARAMETER ? refused : Failed(error);
    }
    Open.Line = line;
    return FT_OK;
  }

  // Further off than this, the UART on the other end would never understand us.
  static bool CloseEnough(uint32_t made, uint32_t asked) {
    return std::abs(static_cast<double>(made) - asked) / asked <= 0.03;
  }

  // A driver that makes only the classic rates (some USB bridges, Wine's serial ports) is given
  // the nearest of them when the rate asked is refused or not kept, if a UART would not tell
  // the two apart: 19,200 bit/s for the bus's 18,868 through divisor 159.
  FT_STATUS SetBitRate(uint32_t bitRate) {
    FT_STATUS status = TryBitRate(bitRate, bitRate);
    if (status != FT_OK && !Open.Gone) {
      const uint32_t nearest = NearestStandardBitRate(bitRate);
      if (nearest != bitRate && CloseEnough(nearest, bitRate)) {
        status = TryBitRate(nearest, bitRate);
      }
    }
    return status;
  }

  FT_STATUS TryBitRate(uint32_t rate, uint32_t asked) {
    TLine line = Open.Line;
    line.BitRate = rate;
    const FT_STATUS status = Apply(line, FT_INVALID_BAUD_RATE);
    if (status != FT_OK) return status;
    // A driver that cannot make the rate may keep another one.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (::GetCommState(Open.Handle, &dcb) != 0 && dcb.BaudRate != 0 &&
        !CloseEnough(dcb.BaudRate, asked)) {
      return FT_INVALID_BAUD_RATE;
    }
    return FT_OK;
  }

  FT_STATUS ModemLine(FT_HANDLE handle, DWORD function) {
    if (!Valid(handle)) return FT_INVALID_HANDLE;
    if (Open.Gone) return FT_IO_ERROR;
    if (!ModemLines) return FT_OK;
    if (::EscapeCommFunction(Open.Handle, function) == 0) return Failed(::GetLastError());
    if (function == SETRTS || function == CLRRTS) Open.Rts = function == SETRTS;
    if (function == SETDTR || function == CLRDTR) Open.Dtr = function == SETDTR;
    return FT_OK;
  }

  std::string Port;
  std::string Path;
  bool ModemLines;
  // Why the last open failed, in words the user can act on; the FTDI layer reports it in place
  // of the bare status.
  std::string ErrorText;
  TPort Open;
  uintptr_t NextId = 1;
};

}  // namespace

std::unique_ptr<TFtdiLibrary> CreateComLibrary(std::string_view spec, std::string& error) {
  TPortOptions parsed;
  if (!ParsePortOptions(spec, "com", "com: needs a port, as in com:COM3", parsed, error)) {
    return nullptr;
  }
  return std::make_unique<TComLibrary>(std::move(parsed.Port), parsed.ModemLines);
}

}  // namespace platform
