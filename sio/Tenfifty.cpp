#include "sio/Tenfifty.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>

#include "platform/System.h"
#include "sio/Protocol.h"

namespace sio {

namespace {

// COMMAND stays active this long after the frame has left the wire: two byte times, which is
// the 1 ms of the standard speed and less at a higher one.
constexpr double kCommandHoldBits = 20;
constexpr uint32_t kMaxSectorLength = TTenfifty::kBufferSize - 1;
// Acknowledge and completion bytes before a data frame.
constexpr uint32_t kAnswerHead = 2;
// What a data frame may take beyond its own wire time: the drive starts it at once after its
// completion byte, but a USB chip holds bytes up to its latency timer and the host is not
// always reading.
constexpr double kFrameMarginMs = 100;
// However long a drive keeps sending, waiting for it to be quiet ends after this; whatever is
// still coming is dropped by the purge.
constexpr double kQuietLimitMs = 2000;

uint32_t Ceil(double ms) { return static_cast<uint32_t>(std::ceil(std::max(ms, 1.0))); }

// The status's first byte: the density the drive has the disk in.
constexpr uint8_t kStatusDouble = 0x20;
constexpr uint8_t kStatusEnhanced = 0x80;
// The end of a format's list of bad sectors.
constexpr uint16_t kBadListEnd = 0xFFFF;
// How long the line is watched after a data frame for a byte more: two byte times, and what the
// interface may hold a byte back.
constexpr double kFrameEndMs = 2;
// After a refused or unfinished read the drive is given time before anything else is asked.
constexpr uint32_t kReadRefusedPauseMs = 500;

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
    case fail_long_frame:
      return "long frame";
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

TTenfifty::TTenfifty(TAtari& port, uint8_t deviceId) : DeviceId(deviceId), Port(port) {}

double TTenfifty::WireMs(uint32_t n) const {
  const double rate = Port.BitRate() > 0 ? Port.BitRate() : 19200.0;
  return n * 10.0 * 1000.0 / rate;
}

uint32_t TTenfifty::AnswerBytes(const TRequest& request) {
  switch (request.Way) {
    case data_in:
      return kAnswerHead + request.Length + 1;
    case data_out:
      return kAnswerHead + 1;  // the acknowledge of the data frame between the two
    case data_none:
      break;
  }
  return kAnswerHead;
}

bool TTenfifty::AtXf551Speed(const TRequest& request) const {
  // Its answers to a format stay at the standard speed: the command goes without the bit.
  return Current.Kind == TSpeed::speed_xf551 && request.Command != cmd_high_speed &&
         request.Command != cmd_format && request.Command != cmd_format_enhanced;
}

void TTenfifty::AnswerSpeed(const TRequest& request) {
  if (AtXf551Speed(request)) Port.SetPokeyDivisor(Current.Divisor);
}

bool TTenfifty::Fail(TAnswer& answer, TFailure failure) {
  answer.Failure = Port.DeviceLost() ? fail_lost : failure;
  return false;
}

bool TTenfifty::SendFrame(const uint8_t* bytes, uint32_t n) {
  std::memmove(Buffer, bytes, n);
  Buffer[n] = Checksum(Buffer, n);
  return Port.Write(Buffer, n + 1) == n + 1;
}

bool TTenfifty::ReadByte(uint8_t& byte) {
  if (Port.Read(&byte, 1) != 1) {
    LineDirty = true;
    byte = 0;
    return false;
  }
  return true;
}

bool TTenfifty::ReadDataFrame(uint32_t n, TAnswer& answer) {
  // The frame follows the completion byte at once: it may take its own wire time and a margin,
  // not the completion's long wait (a short frame would otherwise cost that wait in full).
  const uint32_t frameMs =
      Ceil(2 * WireMs(n + 1) + kFrameMarginMs + Port.LinkTiming().AckTimeoutMs);
  Port.SetTimeouts(frameMs, frameMs);
  const uint32_t got = Port.Read(Buffer, n + 1);
  Port.SetTimeouts(kTransferTimeoutMs, kTransferTimeoutMs);
  if (got < n + 1) {
    LineDirty = true;
    return Fail(answer, fail_short_frame);
  }
  if (Checksum(Buffer, n) != Buffer[n]) return Fail(answer, fail_checksum);
  answer.Data.assign(Buffer, Buffer + n);
  return true;
}

bool TTenfifty::MustWatch(uint32_t kind) const {
  return FramesGoOn || std::find(FrameLengthsSeen.begin(), FrameLengthsSeen.end(), kind) ==
                           FrameLengthsSeen.end();
}

void TTenfifty::FormatChanged() {
  FrameLengthsSeen.clear();
  FramesGoOn = false;
}

bool TTenfifty::FrameGoesOn() {
  const uint32_t windowMs = Ceil(WireMs(2) + kFrameEndMs);
  Port.SetTimeouts(windowMs, windowMs);
  uint8_t more = 0;
  const bool goesOn = Port.Read(&more, 1) == 1;
  Port.SetTimeouts(kTransferTimeoutMs, kTransferTimeoutMs);
  if (goesOn) LineDirty = true;
  return goesOn;
}

void TTenfifty::WaitOutAnswer() {
  const double window =
      WireMs(std::max<uint32_t>(LastAnswerBytes, 1)) + Port.LinkTiming().AckTimeoutMs;
  const uint32_t windowMs = Ceil(window);
  Port.SetTimeouts(windowMs, windowMs);
  const auto limit = platform::Now() + std::chrono::milliseconds(Ceil(kQuietLimitMs + window));
  uint8_t sink[64];
  // Quiet once a whole window passes without a byte.
  while (Port.Read(sink, sizeof sink) != 0 && platform::Now() < limit && !Port.DeviceLost()) {
  }
  Port.Purge();
  LineDirty = false;
}

bool TTenfifty::SendCommand(const TRequest& request, TAnswer& answer) {
  // An XF551-style drive takes its frames, and acknowledges them, at the standard speed.
  const bool xf551 = AtXf551Speed(request);
  const uint8_t command = xf551 ? request.Command | kXf551Bit : request.Command;
  const uint8_t frame[4] = {DeviceId, command, static_cast<uint8_t>(request.Aux & 0xFF),
                            static_cast<uint8_t>(request.Aux >> 8)};
  if (Port.DeviceLost()) return Fail(answer, fail_lost);
  const uint32_t ackMs = Port.LinkTiming().AckTimeoutMs;
  // Whatever the last command's drive may still send must not be taken for this one's answer.
  if (LineDirty) {
    WaitOutAnswer();
  } else {
    Port.Purge();
  }
  Port.SetTimeouts(ackMs, ackMs);
  LastAnswerBytes = AnswerBytes(request);
  bool answered = false;
  bool sent = false;
  using TDuration = platform::TClockPoint::duration;
  const auto ms = [](double value) {
    return std::chrono::duration_cast<TDuration>(std::chrono::duration<double, std::milli>(value));
  };
  for (int attempt = 0; attempt < request.Attempts && !answered && !Port.DeviceLost(); ++attempt) {
    if (attempt > 0) {
      // The earlier frame's answer may be late: it is waited out, never read as this one's.
      WaitOutAnswer();
      Port.SetTimeouts(ackMs, ackMs);
    }
    if (xf551) Port.SetPokeyDivisor(kStandardDivisor);
    Port.AssertCommand();
    const auto writeBegan = platform::Now();
    sent = SendFrame(frame, sizeof frame);
    const auto writeReturned = platform::Now();
    // A USB interface's write returns once the bytes are in the chip, not on the wire: keep
    // COMMAND active until the whole frame can have gone out at the line's rate, and two byte
    // times more after that and after the write returned.
    const auto hold = ms(WireMs(1) * kCommandHoldBits / 10);
    platform::SleepUntil(std::max(writeBegan + ms(WireMs(sizeof frame + 1)), writeReturned) + hold);
    Port.ReleaseCommand();
    if (sent) {
      answered = ReadByte(answer.Acknowledge);
      answer.Answered = answered;
    } else {
      platform::StdOutLine("Send commanf failed !!!!!!!!!!!!!!");
    }
  }
  Port.SetTimeouts(kTransferTimeoutMs, kTransferTimeoutMs);
  if (!answered) return Fail(answer, sent ? fail_no_answer : fail_send);
  return true;
}

bool TTenfifty::SendDataFrame(const TRequest& request, TAnswer& answer) {
  // The drive wants a pause after its acknowledge before the frame comes: two byte times.
  platform::Sleep(Ceil(WireMs(2)));
  if (!SendFrame(request.Data.data(), request.Length)) {
    LineDirty = true;
    return Fail(answer, fail_send);
  }
  // The acknowledge follows the frame's last byte: its wire time, a margin and the link's.
  const uint32_t dataMs =
      Ceil(2 * WireMs(request.Length + 1) + kFrameMarginMs + Port.LinkTiming().AckTimeoutMs);
  Port.SetTimeouts(dataMs, dataMs);
  uint8_t acknowledge = 0;
  const bool acknowledged = ReadByte(acknowledge);
  Port.SetTimeouts(kTransferTimeoutMs, kTransferTimeoutMs);
  if (!acknowledged) return Fail(answer, fail_data_unanswered);
  if (acknowledge != ack_ack) {
    LineDirty = true;
    return Fail(answer, fail_data_refused);
  }
  return true;
}

bool TTenfifty::ReadCompletion(const TRequest& request, TAnswer& answer) {
  bool answered = false;
  if (request.Waiting) {
    // Waited for in slices, so that the caller can keep its window alive and stop.
    const auto deadline = platform::Now() + std::chrono::milliseconds(request.CompletionMs);
    Port.SetTimeouts(kFormatSliceMs, kFormatSliceMs);
    for (;;) {
      if (Port.Read(&answer.Completion, 1) == 1) {
        answered = true;
        break;
      }
      if (Port.DeviceLost() || platform::Now() >= deadline || !request.Waiting()) break;
    }
    if (!answered) LineDirty = true;
  } else if (request.Way == data_out || request.CompletionMs != kTransferTimeoutMs) {
    Port.SetTimeouts(request.CompletionMs, request.CompletionMs);
    answered = ReadByte(answer.Completion);
  } else {
    answered = ReadByte(answer.Completion);
  }
  if (request.Waiting || request.Way == data_out || request.CompletionMs != kTransferTimeoutMs) {
    Port.SetTimeouts(kTransferTimeoutMs, kTransferTimeoutMs);
  }
  if (!answered) {
    answer.Completion = 0;
    return Fail(answer, fail_no_completion);
  }
  return true;
}

TAnswer TTenfifty::Exchange(const TRequest& request) {
  TAnswer answer;
  if (request.Length > kMaxSectorLength) {
    Fail(answer, fail_send);
    return answer;
  }
  if (!SendCommand(request, answer)) return answer;
  if (answer.Acknowledge != ack_ack) {
    Fail(answer, fail_refused);
    return answer;
  }
  AnswerSpeed(request);
  if (request.Way == data_out && !SendDataFrame(request, answer)) return answer;
  if (!ReadCompletion(request, answer)) return answer;
  if (answer.Completion != ack_complete && answer.Completion != ack_error) {
    // Whatever the drive is sending, it is not the answer asked for.
    LineDirty = true;
    Fail(answer, fail_bad_completion);
    return answer;
  }
  const bool error = answer.Completion == ack_error;
  if (error && request.OnError == error_fails) {
    // The drive sends its frame all the same: it is waited out before the next command.
    if (request.Way == data_in) LineDirty = true;
    Fail(answer, fail_error);
    return answer;
  }
  if (request.Way == data_in && !ReadDataFrame(request.Length, answer)) return answer;
  const uint32_t kind = request.Length | (request.BootSector ? 0x10000U : 0U);
  if (request.FrameEnds && MustWatch(kind)) {
    if (FrameGoesOn()) {
      FramesGoOn = true;
      answer.Data.clear();
      Fail(answer, fail_long_frame);
      return answer;
    }
    FrameLengthsSeen.push_back(kind);
  }
  if (error) Fail(answer, fail_error);
  return answer;
}

TAnswer TTenfifty::GetStatus() { return StatusExchange(kCommandAttempts, false); }

TAnswer TTenfifty::Probe(int attempts) { return StatusExchange(attempts, true); }

TAnswer TTenfifty::StatusExchange(int attempts, bool quiet) {
  DrivePresent = false;
  std::memset(Status, 0, sizeof Status);
  TRequest request = TRequest::Of(cmd_status, 0, data_in, sizeof Status);
  request.Attempts = attempts;
  TAnswer answer = Exchange(request);
  if (!quiet && !answer.Answered) platform::StdOutLine("get status send failed");
  if (!quiet && (answer.Failure == fail_error || answer.Failure == fail_bad_completion)) {
    platform::StdOutLine("ack <> ACK_COMPLETE");
  }
  DrivePresent = static_cast<bool>(answer);
  if (DrivePresent) std::copy(answer.Data.begin(), answer.Data.end(), Status);
  if ((Status[0] & kStatusDouble) != 0) {
    Density = "DD";
  } else if ((Status[0] & kStatusEnhanced) != 0) {
    Density = "ED";
  } else {
    Density = "SD";
  }
  return answer;
}

TAnswer TTenfifty::GetPercom() {
  Percom = TPercom{};
  FormatChanged();
  TAnswer answer = Exchange(TRequest::Of(cmd_percom, 0, data_in, kPercomBytes));
  if (answer.Failure == fail_refused) {
    platform::StdOutLine("get PERCOM -- ack <> ACK_ACK");
    DefaultFormat();
  } else if (answer.Failure == fail_error || answer.Failure == fail_bad_completion) {
    platform::StdOutLine("ack <> ACK_COMPLETE");
  } else if (answer) {
    Percom = UnpackPercom(std::span<const uint8_t, kPercomBytes>(answer.Data.data(), kPercomBytes));
  }
  return answer;
}

void TTenfifty::DefaultFormat() {
  // A doubler reports double density in bit 5, a 1050 enhanced density in bit 7.
  const TDiskGeometry geometry = (Status[0] & kStatusDouble) != 0     ? kDoubleDensity
                                 : (Status[0] & kStatusEnhanced) != 0 ? kEnhancedDensity
                                                                      : kSingleDensity;
  Percom = PercomOf(geometry);
  FormatChanged();
}

bool TTenfifty::SetSpeed(TSpeed speed) {
  // Whatever the drive still sends at the old speed is waited out at that speed.
  if (LineDirty) WaitOutAnswer();
  const uint16_t divisor = speed.Kind == TSpeed::speed_standard ? kStandardDivisor : speed.Divisor;
  if (!Port.SetPokeyDivisor(divisor)) {
    Current = TSpeed{};
    Port.SetPokeyDivisor(kStandardDivisor);
    return false;
  }
  if (speed.Kind != Current.Kind || speed.Divisor != Current.Divisor) FormatChanged();
  Current = speed;
  if (Current.Kind == TSpeed::speed_standard) Current.Divisor = kStandardDivisor;
  return true;
}

bool TTenfifty::QueryHighSpeed(uint16_t& divisor) {
  // One try: a drive that does not know the command costs no more than one timeout.
  TRequest request = TRequest::Of(cmd_high_speed, 0, data_in, 1);
  request.Attempts = 1;
  TAnswer answer = Exchange(request);
  if (!answer) return false;
  divisor = answer.Data[0];
  return true;
}

TAnswer TTenfifty::ReadSector(uint16_t n) {
  const uint32_t length = SectorBytes(n);
  if (length > kMaxSectorLength) {
    // A format with larger sectors than the buffer holds: refused before asking the drive.
    platform::StdOutLine("sector size " + std::to_string(length) + " exceeds the " +
                         std::to_string(kMaxSectorLength) + "-byte sector buffer");
    TAnswer refused;
    Fail(refused, fail_send);
    return refused;
  }
  TRequest request = TRequest::Of(cmd_read, n, data_in, length);
  request.OnError = error_frame_then_fails;
  request.FrameEnds = true;
  request.BootSector = n <= kBootSectors;
  TAnswer answer = Exchange(request);
  if (answer.Failure == fail_refused || answer.Failure == fail_bad_completion) {
    platform::Sleep(kReadRefusedPauseMs);
  }
  return answer;
}

bool TTenfifty::HasSector(uint16_t n) {
  TRequest request = TRequest::Of(cmd_read, n, data_in, SectorBytes(n));
  request.OnError = error_frame_then_fails;
  return Exchange(request).Acknowledge == ack_ack;
}

TAnswer TTenfifty::WriteSector(uint16_t n, const uint8_t* data, bool verify) {
  const uint32_t length = SectorBytes(n);
  if (length == 0 || length > kMaxSectorLength) {
    platform::StdOutLine("sector size " + std::to_string(length) + " cannot be written from the " +
                         std::to_string(kMaxSectorLength) + "-byte sector buffer");
    TAnswer refused;
    Fail(refused, fail_send);
    return refused;
  }
  TRequest request = TRequest::Of(verify ? cmd_write_verify : cmd_write, n, data_out, length);
  request.Data = std::span<const uint8_t>(data, length);
  return Exchange(request);
}

TAnswer TTenfifty::SetPercom(const TPercom& block) {
  const std::array<uint8_t, kPercomBytes> bytes = PackPercom(block);
  TRequest request = TRequest::Of(cmd_set_percom, 0, data_out, kPercomBytes);
  request.Data = bytes;
  TAnswer answer = Exchange(request);
  if (answer) {
    Percom = block;
    FormatChanged();
  }
  return answer;
}

TAnswer TTenfifty::Format(bool enhanced, const std::function<bool()>& waiting) {
  // The list comes in a frame of the sector size being formatted.
  const uint32_t length = !enhanced && Percom.BytesPerSector == kDoubleDensity.SectorSize
                              ? kDoubleDensity.SectorSize
                              : kSingleDensity.SectorSize;
  TRequest request = TRequest::Of(enhanced ? cmd_format_enhanced : cmd_format, 0, data_in, length);
  request.OnError = error_frame_then_fails;
  request.CompletionMs = kFormatTimeoutMs + Port.LinkTiming().AckTimeoutMs;
  // Without a caller to ask, the wait runs to its end.
  request.Waiting = waiting ? waiting : [] { return true; };
  return Exchange(request);
}

std::vector<uint16_t> TTenfifty::BadSectorsOf(const TAnswer& answer) {
  std::vector<uint16_t> sectors;
  for (size_t at = 0; at + 1 < answer.Data.size(); at += 2) {
    const auto n = static_cast<uint16_t>(answer.Data[at] | answer.Data[at + 1] << 8);
    if (n == kBadListEnd) break;
    sectors.push_back(n);
  }
  return sectors;
}

bool TTenfifty::IsSectorEmpty(const TAnswer& answer) {
  return std::all_of(answer.Data.begin(), answer.Data.end(), [](uint8_t b) { return b == 0; });
}

std::string TTenfifty::StatusLine() const {
  std::string line = "D";
  line += static_cast<char>(DeviceId);
  line += ':';
  line += DrivePresent ? Density + " u" : std::string("-- -");
  return line;
}

}  // namespace sio
