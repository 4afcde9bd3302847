#include "sio/tenfifty.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>

#include "platform/System.h"
#include "sio/protocol.h"

namespace sio {

namespace {

// COMMAND stays active this long after the frame has left the wire: two byte times, which is
// the 1 ms of the standard speed and less at a higher one.
constexpr double CommandHoldBits = 20;
constexpr uint32_t MaxSectorLength = TTenfifty::BufferSize - 1;
// Acknowledge and completion bytes before a data frame.
constexpr uint32_t AnswerHead = 2;
// What a data frame may take beyond its own wire time: the drive starts it at once after its
// completion byte, but a USB chip holds bytes up to its latency timer and the host is not
// always reading.
constexpr double FrameMarginMs = 100;
// However long a drive keeps sending, waiting for it to be quiet ends after this; whatever is
// still coming is dropped by the purge.
constexpr double QuietLimitMs = 2000;

uint32_t Ceil(double ms) { return static_cast<uint32_t>(std::ceil(std::max(ms, 1.0))); }

// The end of a format's list of bad sectors.
constexpr uint16_t BadListEnd = 0xFFFF;

}  // namespace

const char* FailureText(TFailure failure) {
  switch (failure) {
    case fail_none:
      return "read";
    case fail_no_answer:
      return "no answer";
    case fail_refused:
      return "NAK";
    case fail_no_completion:
      return "no completion";
    case fail_bad_completion:
      return "bad completion";
    case fail_error:
      return "ERROR";
    case fail_short_frame:
      return "short frame";
    case fail_checksum:
      return "checksum wrong";
    case fail_send:
      return "not sent";
    case fail_lost:
      return "interface lost";
    case fail_data_refused:
      return "data NAK";
    case fail_data_unanswered:
      return "no data ACK";
  }
  return "failed";
}

uint8_t TTenfifty::Checksum(const uint8_t* bytes, uint32_t n) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < n; ++i) {
    sum += bytes[i];
    if (sum > 255) sum -= 255;
  }
  return static_cast<uint8_t>(sum);
}

TTenfifty::TTenfifty(TAtari& port, uint8_t deviceId)
    : DeviceId(deviceId), Port(port), CommandFrame{deviceId, 0, 0, 0} {}

double TTenfifty::WireMs(uint32_t n) const {
  const double rate = Port.BitRate() > 0 ? Port.BitRate() : 19200.0;
  return n * 10.0 * 1000.0 / rate;
}

bool TTenfifty::Fail(TFailure failure) {
  Failure = Port.DeviceLost() ? fail_lost : failure;
  return false;
}

bool TTenfifty::SendFrame(const uint8_t* bytes, uint32_t n) {
  std::memmove(Buffer, bytes, n);
  Buffer[n] = Checksum(Buffer, n);
  TransferLength = n + 1;
  return Port.Write(Buffer, n + 1) == n + 1;
}

bool TTenfifty::ReadResponse() {
  TransferLength = Port.Read(Buffer, 1);
  if (TransferLength != 1) {
    LineDirty = true;
    return false;
  }
  Response = Buffer[0];
  return true;
}

bool TTenfifty::ReadDataFrame(uint8_t* destination, uint32_t n) {
  // The frame follows the completion byte at once: it may take its own wire time and a margin,
  // not the completion's long wait (a short frame would otherwise cost that wait in full).
  const uint32_t frameMs = Ceil(2 * WireMs(n + 1) + FrameMarginMs + Port.LinkTiming().AckTimeoutMs);
  Port.SetTimeouts(frameMs, frameMs);
  TransferLength = Port.Read(Buffer, n + 1);
  Port.SetTimeouts(TransferTimeoutMs, TransferTimeoutMs);
  if (TransferLength < n + 1) {
    LineDirty = true;
    return Fail(fail_short_frame);
  }
  if (Checksum(Buffer, n) != Buffer[n]) return Fail(fail_checksum);
  std::memmove(destination, Buffer, n);
  return true;
}

void TTenfifty::WaitOutAnswer() {
  const double window =
      WireMs(std::max<uint32_t>(LastAnswerBytes, 1)) + Port.LinkTiming().AckTimeoutMs;
  const uint32_t windowMs = Ceil(window);
  Port.SetTimeouts(windowMs, windowMs);
  const auto limit = platform::Now() + std::chrono::milliseconds(Ceil(QuietLimitMs + window));
  uint8_t sink[64];
  // Quiet once a whole window passes without a byte.
  while (Port.Read(sink, sizeof sink) != 0 && platform::Now() < limit && !Port.DeviceLost()) {
  }
  Port.Purge();
  LineDirty = false;
}

bool TTenfifty::SendCommand(uint8_t command, uint8_t aux1, uint8_t aux2, uint32_t answerBytes,
                            int attempts) {
  Response = 0xFF;
  Failure = fail_none;
  Completion = 0;
  // An XF551-style drive takes its frames at the standard speed and answers at its own.
  const bool xf551 = Current.Kind == TSpeed::speed_xf551 && command != cmd_high_speed;
  if (xf551) command |= xf551_bit;
  CommandFrame[1] = command;
  CommandFrame[2] = aux1;
  CommandFrame[3] = aux2;
  if (Port.DeviceLost()) return Fail(fail_lost);
  const uint32_t ackMs = Port.LinkTiming().AckTimeoutMs;
  // Whatever the last command's drive may still send must not be taken for this one's answer.
  if (LineDirty) {
    WaitOutAnswer();
  } else {
    Port.Purge();
  }
  Port.SetTimeouts(ackMs, ackMs);
  LastAnswerBytes = answerBytes;
  bool answered = false;
  bool sent = false;
  for (int attempt = 0; attempt < attempts && !answered && !Port.DeviceLost(); ++attempt) {
    if (attempt > 0) {
      // The earlier frame's answer may be late: it is waited out, never read as this one's.
      WaitOutAnswer();
      Port.SetTimeouts(ackMs, ackMs);
    }
    if (xf551) Port.SetPokeyDivisor(StandardDivisor);
    Port.AssertCommand();
    const auto writeBegan = platform::Now();
    sent = SendFrame(CommandFrame, 4);
    const auto writeReturned = platform::Now();
    // A USB interface's write returns once the bytes are in the chip, not on the wire: keep
    // COMMAND active until the whole frame can have gone out at the line's rate, and two byte
    // times more after that and after the write returned.
    using TDuration = platform::TClockPoint::duration;
    const auto ms = [](double value) {
      return std::chrono::duration_cast<TDuration>(
          std::chrono::duration<double, std::milli>(value));
    };
    const auto hold = ms(WireMs(1) * CommandHoldBits / 10);
    platform::SleepUntil(std::max(writeBegan + ms(WireMs(TransferLength)), writeReturned) + hold);
    // The answer comes at the drive's speed: the port is there before COMMAND lets the drive go.
    if (xf551) Port.SetPokeyDivisor(Current.Divisor);
    Port.ReleaseCommand();
    if (sent) {
      answered = ReadResponse();
    } else {
      platform::StdOutLine("Send commanf failed !!!!!!!!!!!!!!");
    }
  }
  Port.SetTimeouts(TransferTimeoutMs, TransferTimeoutMs);
  if (!answered) return Fail(sent ? fail_no_answer : fail_send);
  return true;
}

bool TTenfifty::GetStatus() { return StatusExchange(CommandAttempts, false); }

bool TTenfifty::Probe(int attempts) { return StatusExchange(attempts, true); }

bool TTenfifty::StatusExchange(int attempts, bool quiet) {
  DrivePresent = false;
  std::memset(Status, 0, sizeof Status);
  if (!SendCommand(cmd_status, 0, 0, AnswerHead + sizeof Status + 1, attempts)) {
    if (!quiet) platform::StdOutLine("get status send failed");
    return false;
  }
  if (Response != ack_ack) return Fail(fail_refused);
  if (!ReadResponse()) return Fail(fail_no_completion);
  Completion = Response;
  if (Response != ack_complete) {
    if (!quiet) platform::StdOutLine("ack <> ACK_COMPLETE");
    return Fail(Response == ack_error ? fail_error : fail_bad_completion);
  }
  DrivePresent = ReadDataFrame(Status, sizeof Status);
  if ((Status[0] & 0x20) != 0) {
    Density = "DD";
  } else if ((Status[0] & 0x80) != 0) {
    Density = "ED";
  } else {
    Density = "SD";
  }
  return DrivePresent;
}

bool TTenfifty::GetPercom() {
  Percom = TPercom{};
  if (!SendCommand(cmd_percom, 0, 0, AnswerHead + kPercomBytes + 1)) return false;
  if (Response != ack_ack) {
    platform::StdOutLine("get PERCOM -- ack <> ACK_ACK");
    DefaultFormat();
    return Fail(fail_refused);
  }
  if (!ReadResponse()) return Fail(fail_no_completion);
  Completion = Response;
  if (Response != ack_complete) {
    platform::StdOutLine("ack <> ACK_COMPLETE");
    return Fail(Response == ack_error ? fail_error : fail_bad_completion);
  }
  std::array<uint8_t, kPercomBytes> block{};
  const bool ok = ReadDataFrame(block.data(), kPercomBytes);
  Percom = UnpackPercom(block);
  return ok;
}

void TTenfifty::DefaultFormat() {
  Percom = TPercom{};
  Percom.BytesPerSector = 128;
  Percom.Tracks = 40;
  Percom.Sides = 0;
  if ((Status[0] & 0x80) != 0) {
    Percom.SectorsPerTrack = 26;
    Percom.Density |= 0x04;
  } else {
    Percom.SectorsPerTrack = 18;
    Percom.Density &= static_cast<uint8_t>(~0x04);
  }
}

bool TTenfifty::SetSpeed(TSpeed speed) {
  // Whatever the drive still sends at the old speed is waited out at that speed.
  if (LineDirty) WaitOutAnswer();
  const uint16_t divisor = speed.Kind == TSpeed::speed_standard ? StandardDivisor : speed.Divisor;
  if (!Port.SetPokeyDivisor(divisor)) {
    Current = TSpeed{};
    Port.SetPokeyDivisor(StandardDivisor);
    return false;
  }
  Current = speed;
  if (Current.Kind == TSpeed::speed_standard) Current.Divisor = StandardDivisor;
  return true;
}

bool TTenfifty::QueryHighSpeed(uint16_t& divisor) {
  // One try: a drive that does not know the command costs no more than one timeout.
  if (!SendCommand(cmd_high_speed, 0, 0, AnswerHead + 1 + 1, 1)) return false;
  if (Response != ack_ack) return Fail(fail_refused);
  if (!ReadResponse()) return Fail(fail_no_completion);
  Completion = Response;
  if (Response != ack_complete) return Fail(fail_bad_completion);
  uint8_t value = 0;
  if (!ReadDataFrame(&value, 1)) return false;
  divisor = value;
  return true;
}

bool TTenfifty::ReadSector(uint16_t n) {
  const uint32_t length = SectorBytes(n);
  if (length > MaxSectorLength) {
    // A format with larger sectors than the buffer holds: refuse before asking the drive.
    platform::StdOutLine("sector size " + std::to_string(length) + " exceeds the " +
                         std::to_string(MaxSectorLength) + "-byte sector buffer");
    return Fail(fail_send);
  }
  if (!SendCommand(cmd_read, static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>(n >> 8),
                   AnswerHead + length + 1)) {
    return false;
  }
  if (Response != ack_ack) {
    platform::Sleep(500);
    return Fail(fail_refused);
  }
  if (!ReadResponse()) return Fail(fail_no_completion);
  Completion = Response;
  if (Response != ack_complete && Response != ack_error) {
    platform::Sleep(500);
    return Fail(fail_bad_completion);
  }
  SectorLength = length;
  return ReadDataFrame(Buffer, length);
}

uint32_t TTenfifty::SectorBytes(uint16_t n) const { return OneSideOf(Percom).SectorLength(n); }

bool TTenfifty::SendDataFrame(const uint8_t* data, uint32_t n, uint32_t completionMs) {
  // The drive wants a pause after its acknowledge before the frame comes: two byte times.
  platform::Sleep(Ceil(WireMs(2)));
  if (!SendFrame(data, n)) {
    LineDirty = true;
    return Fail(fail_send);
  }
  // The acknowledge follows the frame's last byte: its wire time, a margin and the link's.
  const uint32_t dataMs = Ceil(2 * WireMs(n + 1) + FrameMarginMs + Port.LinkTiming().AckTimeoutMs);
  Port.SetTimeouts(dataMs, dataMs);
  const bool acknowledged = ReadResponse();
  Port.SetTimeouts(TransferTimeoutMs, TransferTimeoutMs);
  if (!acknowledged) return Fail(fail_data_unanswered);
  if (Response != ack_ack) {
    LineDirty = true;
    return Fail(fail_data_refused);
  }
  Port.SetTimeouts(completionMs, completionMs);
  const bool completed = ReadResponse();
  Port.SetTimeouts(TransferTimeoutMs, TransferTimeoutMs);
  if (!completed) return Fail(fail_no_completion);
  Completion = Response;
  if (Response == ack_error) return Fail(fail_error);
  if (Response != ack_complete) {
    LineDirty = true;
    return Fail(fail_bad_completion);
  }
  return true;
}

bool TTenfifty::WriteSector(uint16_t n, const uint8_t* data, bool verify) {
  const uint32_t length = SectorBytes(n);
  if (length == 0 || length > MaxSectorLength) {
    platform::StdOutLine("sector size " + std::to_string(length) + " cannot be written from the " +
                         std::to_string(MaxSectorLength) + "-byte sector buffer");
    return Fail(fail_send);
  }
  if (!SendCommand(verify ? cmd_write_verify : cmd_write, static_cast<uint8_t>(n & 0xFF),
                   static_cast<uint8_t>(n >> 8), AnswerHead + 1)) {
    return false;
  }
  if (Response != ack_ack) return Fail(fail_refused);
  return SendDataFrame(data, length, TransferTimeoutMs);
}

bool TTenfifty::SetPercom(const TPercom& block) {
  const std::array<uint8_t, kPercomBytes> bytes = PackPercom(block);
  if (!SendCommand(cmd_set_percom, 0, 0, AnswerHead + 1)) return false;
  if (Response != ack_ack) return Fail(fail_refused);
  if (!SendDataFrame(bytes.data(), kPercomBytes, TransferTimeoutMs)) return false;
  Percom = block;
  return true;
}

bool TTenfifty::Format(bool enhanced, const std::function<bool()>& waiting) {
  BadSectors.clear();
  // The list comes in a frame of the sector size being formatted.
  const uint32_t length = !enhanced && Percom.BytesPerSector == 256 ? 256 : 128;
  if (!SendCommand(enhanced ? cmd_format_enhanced : cmd_format, 0, 0, AnswerHead + length + 1)) {
    return false;
  }
  if (Response != ack_ack) return Fail(fail_refused);
  // The completion comes once every track is done: waited for in slices, so that the caller
  // can keep its window alive and stop.
  const auto deadline =
      platform::Now() + std::chrono::milliseconds(FormatTimeoutMs + Port.LinkTiming().AckTimeoutMs);
  Port.SetTimeouts(FormatSliceMs, FormatSliceMs);
  bool answered = false;
  for (;;) {
    if (Port.Read(Buffer, 1) == 1) {
      answered = true;
      break;
    }
    if (Port.DeviceLost() || platform::Now() >= deadline) break;
    if (waiting && !waiting()) break;
  }
  Port.SetTimeouts(TransferTimeoutMs, TransferTimeoutMs);
  if (!answered) {
    LineDirty = true;
    return Fail(fail_no_completion);
  }
  Response = Buffer[0];
  Completion = Response;
  if (Response != ack_complete && Response != ack_error) {
    LineDirty = true;
    return Fail(fail_bad_completion);
  }
  const bool completed = Response == ack_complete;
  uint8_t list[MaxSectorLength] = {};
  if (!ReadDataFrame(list, length)) return false;
  for (uint32_t at = 0; at + 1 < length; at += 2) {
    const auto n = static_cast<uint16_t>(list[at] | list[at + 1] << 8);
    if (n == BadListEnd) break;
    BadSectors.push_back(n);
  }
  return completed || Fail(fail_error);
}

bool TTenfifty::IsSectorEmpty() const {
  const uint32_t length = std::min(SectorLength, MaxSectorLength);
  return std::all_of(Buffer, Buffer + length, [](uint8_t b) { return b == 0; });
}

std::string TTenfifty::StatusLine() const {
  std::string line = "D";
  line += static_cast<char>(DeviceId);
  line += ':';
  line += DrivePresent ? Density + " u" : std::string("-- -");
  return line;
}

}  // namespace sio
