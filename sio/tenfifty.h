#pragma once
// TTenfifty: one Atari disk drive (a 1050 or one that answers its commands) on the SIO bus:
// command frames with the SIO checksum sent while COMMAND is active, the acknowledge and
// completion bytes, checksummed data frames both ways; status, PERCOM, read and write sector,
// set PERCOM and format.
// Trap: call GetStatus before GetPercom (the default format comes from the status), and both
// before ReadSector or WriteSector (the sector length comes from BytesPerSector). A format
// holds the line for as long as the drive takes (up to FormatTimeoutMs).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sio/Geometry.h"
#include "sio/atari.h"

namespace sio {

// Why the last command of a drive failed.
enum TFailure : uint8_t {
  fail_none,             // it did not: the exchange went through
  fail_no_answer,        // no acknowledge byte to any of the command frame's attempts
  fail_refused,          // an acknowledge other than 'A' (a NAK): the drive refuses the command
  fail_no_completion,    // acknowledged, but no completion byte came
  fail_bad_completion,   // a completion byte that is neither 'C' nor 'E'
  fail_error,            // completion 'E' where only 'C' will do (status, PERCOM)
  fail_short_frame,      // the data frame came short
  fail_checksum,         // the data frame's checksum did not match
  fail_send,             // the port could not put the command frame on the bus
  fail_lost,             // the interface has gone away
  fail_data_refused,     // the drive answered a data frame sent to it with a NAK
  fail_data_unanswered,  // no acknowledge byte to a data frame sent to the drive
};

// A few words for a failure, as the program's lines and reports name it.
const char* FailureText(TFailure failure);

class TTenfifty {
 public:
  static constexpr uint8_t cmd_status = 'S';
  static constexpr uint8_t cmd_percom = 'N';
  static constexpr uint8_t cmd_read = 'R';
  static constexpr uint8_t cmd_high_speed = 0x3F;   // an ultra-speed drive's divisor
  static constexpr uint8_t cmd_write_verify = 'W';  // write, the drive reading it back itself
  static constexpr uint8_t cmd_write = 'P';         // write, without the drive's check
  static constexpr uint8_t cmd_set_percom = 'O';
  static constexpr uint8_t cmd_format = '!';           // in the density the drive is set to
  static constexpr uint8_t cmd_format_enhanced = '"';  // a 1050's enhanced density
  static constexpr uint8_t xf551_bit = 0x80;           // on the command: answer at divisor 16
  static constexpr uint8_t ack_ack = 'A';
  static constexpr uint8_t ack_nak = 'N';
  static constexpr uint8_t ack_complete = 'C';
  static constexpr uint8_t ack_error = 'E';
  static constexpr uint32_t BufferSize = 257;
  // Tries of a command frame until the drive acknowledges it.
  static constexpr int CommandAttempts = 6;
  // How long a format may take before its answer: a real drive needs well over a minute for
  // some formats.
  static constexpr uint32_t FormatTimeoutMs = 150000;
  // How long one wait for the format's answer lasts before the caller is asked whether to go on.
  static constexpr uint32_t FormatSliceMs = 250;

  // The SIO checksum: a byte sum whose carry out of 8 bits is added back in.
  static uint8_t Checksum(const uint8_t* bytes, uint32_t n);

  TTenfifty(TAtari& port, uint8_t deviceId);

  bool GetStatus();
  // A status request with only a few attempts and no diagnostic lines: the question whether a
  // drive is on the bus at all, cheap for each one that is not.
  bool Probe(int attempts = ProbeAttempts);
  static constexpr int ProbeAttempts = 2;
  bool GetPercom();
  // The format of a drive without PERCOM, from the last status: 40 tracks of 18 sectors (26 when
  // the status reports enhanced density) of 128 bytes.
  void DefaultFormat();

  // How the drive is talked to from now on; the port's bit rate follows it (false when the port
  // cannot be set to it, the speed then stays the standard one).
  bool SetSpeed(TSpeed speed);
  const TSpeed& Speed() const { return Current; }
  // Asks an ultra-speed drive for its divisor ($3F, one attempt): true with it. A drive that
  // does not know the command refuses it or stays silent.
  bool QueryHighSpeed(uint16_t& divisor);
  // On success the sector's bytes lie at the start of Buffer.
  bool ReadSector(uint16_t n);
  // The bytes of sector n on the wire in the current format: 128 for sectors 1 to 3 of a
  // 256-byte format, else BytesPerSector.
  uint32_t SectorBytes(uint16_t n) const;
  // Writes sector n: SectorBytes(n) bytes from data, with 'W' (the drive checks what it wrote)
  // when verify, else 'P'. True once the drive answered COMPLETE; a drive that takes the data
  // and answers ERROR (a write-protected disk, a sector it cannot find) fails with fail_error.
  bool WriteSector(uint16_t n, const uint8_t* data, bool verify);
  // Sets the drive's format ('O' with the 12-byte block); on success Percom is that block.
  bool SetPercom(const TPercom& block);
  // Formats the disk: '"' (enhanced density) when enhanced, else '!' in the format the drive
  // is set to. The answer is a frame of the sector size (128 bytes, 256 after a PERCOM of
  // 256-byte sectors) listing the bad sectors up to $FFFF; they are in BadSectors, also when
  // the drive answers ERROR. waiting is called between waits for the answer; false from it
  // stops waiting (the drive may still be formatting).
  bool Format(bool enhanced, const std::function<bool()>& waiting = nullptr);
  const std::string& DensityText() const { return Density; }
  // True when every byte of the sector last read is zero.
  bool IsSectorEmpty() const;
  // The last status was answered and says a disk is in and the door closed: the controller's
  // "not ready" bit 7, which the drive sends inverted, reads 1.
  bool DiskReady() const { return DrivePresent && (Status[1] & 0x80) != 0; }
  // "D1:-- -" for a drive that did not answer the last status, else e.g. "D1:ED u".
  std::string StatusLine() const;

  uint8_t Tracks() const { return Percom.Tracks; }
  uint16_t SectorsPerTrack() const { return Percom.SectorsPerTrack; }
  uint16_t BytesPerSector() const { return Percom.BytesPerSector; }

  uint8_t DeviceId;
  TAtari& Port;
  uint8_t CommandFrame[4];
  uint8_t Buffer[BufferSize] = {};
  uint32_t TransferLength = 0;
  uint8_t Response = 0;
  uint8_t Status[4] = {0, 0, 0, 0};
  TPercom Percom;
  bool DrivePresent = false;
  // Why the last command failed (fail_none when it did not), and the completion byte it got
  // (0 when none came): a sector read whose completion is 'E' can still succeed.
  TFailure Failure = fail_none;
  uint8_t Completion = 0;
  // The bad sectors the last format listed.
  std::vector<uint16_t> BadSectors;

 private:
  // GetStatus with the attempts of its command frame; quiet: no diagnostic lines.
  bool StatusExchange(int attempts, bool quiet);
  bool SendFrame(const uint8_t* bytes, uint32_t n);
  bool ReadResponse();
  bool ReadDataFrame(uint8_t* destination, uint32_t n);
  // After the command's acknowledge: the data frame (n bytes and their checksum) and its
  // acknowledge, then the completion byte within completionMs.
  bool SendDataFrame(const uint8_t* data, uint32_t n, uint32_t completionMs);
  // answerBytes: the most the drive sends for this command (acknowledge, completion, data frame).
  bool SendCommand(uint8_t command, uint8_t aux1, uint8_t aux2, uint32_t answerBytes,
                   int attempts = CommandAttempts);
  // Records why the command failed; false.
  bool Fail(TFailure failure);
  // Waits until the line has been quiet as long as the longest answer of the last command takes
  // (plus the link's latency), dropping what comes, then purges: nothing of an earlier answer can
  // then be taken for the next one's.
  void WaitOutAnswer();
  // The wire time of n bytes at the line's rate, in ms.
  double WireMs(uint32_t n) const;

  std::string Density;
  uint32_t SectorLength = 0;  // data bytes of the sector last asked for
  // An answer of the last command may still be on its way (it timed out somewhere, or a frame
  // was sent again); the next frame waits it out first.
  bool LineDirty = false;
  uint32_t LastAnswerBytes = 0;
  TSpeed Current;
};

}  // namespace sio
