#pragma once
// TTenfifty: one Atari disk drive (a 1050 or one that answers its commands) on the SIO bus. Every
// command is one exchange, written once in Exchange: the command frame with the SIO checksum
// sent while COMMAND is active, the acknowledge, a data frame to the drive, the completion and a
// checksummed data frame from the drive. Status, PERCOM, read and write sector, set PERCOM and
// format are a few lines each over it, and each hands its answer back as a value.
// Trap: the sector length comes from the drive's format (Percom), so a read or write before
// GetPercom (or DefaultFormat) has none. A format holds the line for as long as the drive takes
// (up to kFormatTimeoutMs).
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "sio/Atari.h"
#include "sio/Geometry.h"
#include "sio/Protocol.h"

namespace sio {

// Why a command of a drive failed.
enum TFailure : uint8_t {
  fail_none,             // it did not: the exchange went through
  fail_no_answer,        // no acknowledge byte to any of the command frame's attempts
  fail_refused,          // an acknowledge other than 'A' (a NAK): the drive refuses the command
  fail_no_completion,    // acknowledged, but no completion byte came
  fail_bad_completion,   // a completion byte that is neither 'C' nor 'E'
  fail_error,            // completion 'E' where only 'C' will do (status, PERCOM, a write)
  fail_short_frame,      // the data frame came short
  fail_checksum,         // the data frame's checksum did not match
  fail_send,             // the port could not put the command frame on the bus
  fail_lost,             // the interface has gone away
  fail_data_refused,     // the drive answered a data frame sent to it with a NAK
  fail_data_unanswered,  // no acknowledge byte to a data frame sent to the drive
  fail_long_frame,       // the drive's frame went on past the length asked for: another format
};

// A few words for a failure, as the program's lines and reports name it.
const char* FailureText(TFailure failure);

// The command codes the program sends.
enum TCommand : uint8_t {
  cmd_status = 'S',
  cmd_percom = 'N',
  cmd_read = 'R',
  cmd_high_speed = 0x3F,   // an ultra-speed drive's divisor
  cmd_write_verify = 'W',  // write, the drive reading it back itself
  cmd_write = 'P',         // write, without the drive's check
  cmd_set_percom = 'O',
  cmd_format = '!',           // in the density the drive is set to
  cmd_format_enhanced = '"',  // a 1050's enhanced density
};

// The drive's answers: acknowledge (or refusal) of a frame, completion of the work.
enum TAck : uint8_t {
  ack_ack = 'A',
  ack_nak = 'N',
  ack_complete = 'C',
  ack_error = 'E',
};

// What a command's data frame does: none, one from the drive after the completion, or one to
// the drive after the acknowledge.
enum TDataWay : uint8_t { data_none, data_in, data_out };

// What a completion 'E' means to a command: the end of it, a failure; or a failure whose data
// frame is still read and kept (a sector the drive read with an error of its own, whose bytes
// are what its controller saw; a format's list of bad sectors).
enum TOnError : uint8_t { error_fails, error_frame_then_fails };

// Tries of a command frame until the drive acknowledges it.
inline constexpr int kCommandAttempts = 6;

// One exchange, as Exchange makes it.
struct TRequest {
  // A command with its aux bytes (aux1 the low byte: a sector number), and its data frame.
  static TRequest Of(uint8_t command, uint16_t aux = 0, TDataWay way = data_none,
                     uint32_t length = 0) {
    TRequest request;
    request.Command = command;
    request.Aux = aux;
    request.Way = way;
    request.Length = length;
    return request;
  }

  uint8_t Command = 0;
  uint16_t Aux = 0;
  TDataWay Way = data_none;
  uint32_t Length = 0;            // bytes of the data frame, either way
  std::span<const uint8_t> Data;  // what goes to the drive (data_out), Length bytes
  TOnError OnError = error_fails;
  int Attempts = kCommandAttempts;
  // The frame must end where its length says: a byte more makes it a frame of another format,
  // never taken. The line is watched a little after the first frame of each length the drive
  // sends in its format (a drive sends every frame of a format alike), and after every frame
  // once one went on.
  bool FrameEnds = false;
  bool BootSector = false;  // the frame is of a boot sector (which may be shorter than the rest)
  // How long the completion may take; with Waiting, it is waited for in slices and Waiting is
  // asked between them (false: stop waiting, the drive may still be at work).
  uint32_t CompletionMs = kTransferTimeoutMs;
  std::function<bool()> Waiting;
};

// What a drive answered an exchange.
struct TAnswer {
  TFailure Failure = fail_none;
  bool Answered = false;    // a byte came back to the command frame
  uint8_t Acknowledge = 0;  // that byte: 'A', 'N', ...
  uint8_t Completion = 0;   // 'C', 'E', ...; 0 when none came
  // The data frame's bytes (data_in), once its checksum matched: also after a completion 'E'.
  std::vector<uint8_t> Data;

  explicit operator bool() const { return Failure == fail_none; }
};

class TTenfifty {
 public:
  static constexpr uint32_t kBufferSize = 257;
  // How long a format may take before its answer: a real drive needs well over a minute for
  // some formats.
  static constexpr uint32_t kFormatTimeoutMs = 150000;
  // How long one wait for the format's answer lasts before the caller is asked whether to go on.
  static constexpr uint32_t kFormatSliceMs = 250;
  static constexpr uint8_t kXf551Bit = 0x80;  // on the command: answer at divisor 16

  // The SIO checksum: a byte sum whose carry out of 8 bits is added back in.
  static uint8_t Checksum(const uint8_t* bytes, uint32_t n);

  TTenfifty(TAtari& port, uint8_t deviceId);

  // The whole exchange of one command.
  TAnswer Exchange(const TRequest& request);

  // 'S': Status, DrivePresent and DensityText follow the answer.
  TAnswer GetStatus();
  // A status request with only a few attempts and no diagnostic lines: the question whether a
  // drive is on the bus at all, cheap for each one that is not.
  TAnswer Probe(int attempts = kProbeAttempts);
  static constexpr int kProbeAttempts = 2;
  // 'N': Percom is the drive's block; a drive that refuses it gets DefaultFormat.
  TAnswer GetPercom();
  // The format of a drive without PERCOM, from the last status's density bits: 40 tracks of 18
  // sectors of 256 bytes when it reports double density, else of 26 sectors (enhanced
  // density) or 18 of 128 bytes.
  void DefaultFormat();
  // The geometry of the drive's format, every side of it.
  TDiskGeometry Geometry() const { return GeometryOf(Percom); }
  // The drive is taken to have geometry from now on (a second side found, a format forced):
  // its block says so, its other bytes as they were.
  void UseGeometry(const TDiskGeometry& geometry) {
    Percom = PercomOf(geometry, Percom);
    FormatChanged();
  }

  // How the drive is talked to from now on; the port's bit rate follows it (false when the port
  // cannot be set to it, the speed then stays the standard one). At the XF551's speed every
  // command but a format goes with bit 7 set at the standard speed, and the drive answers at
  // its own once it acknowledged: a status asked so is how an XF551 is found.
  bool SetSpeed(TSpeed speed);
  const TSpeed& Speed() const { return Current; }
  // Asks an ultra-speed drive for its divisor ($3F, one attempt): true with it. A drive that
  // does not know the command refuses it or stays silent.
  bool QueryHighSpeed(uint16_t& divisor);
  // 'R': the sector's bytes in Data. A sector the drive answers 'E' is not read (fail_error),
  // but the bytes of its frame are kept in Data when the frame came whole.
  TAnswer ReadSector(uint16_t n);
  // Whether the drive takes a read of sector n at all (it acknowledges it; a drive refuses a
  // sector that is not on its disk): one read, without the pause after a refusal.
  bool HasSector(uint16_t n);
  // The bytes of sector n on the wire in the current format: 128 for sectors 1 to 3 of a
  // 256-byte format, else BytesPerSector.
  uint32_t SectorBytes(uint16_t n) const { return Geometry().SectorLength(n); }
  // Writes sector n: SectorBytes(n) bytes from data, with 'W' (the drive checks what it wrote)
  // when verify, else 'P'. Good once the drive answered COMPLETE; a drive that takes the data
  // and answers ERROR (a write-protected disk, a sector it cannot find) fails with fail_error.
  TAnswer WriteSector(uint16_t n, const uint8_t* data, bool verify);
  // Sets the drive's format ('O' with the 12-byte block); on success Percom is that block.
  TAnswer SetPercom(const TPercom& block);
  // Formats the disk: '"' (enhanced density) when enhanced, else '!' in the format the drive
  // is set to. The answer is a frame of the sector size (128 bytes, 256 after a PERCOM of
  // 256-byte sectors) listing the bad sectors up to $FFFF (BadSectorsOf reads it), also when
  // the drive answers ERROR. waiting is called between waits for the answer; false from it
  // stops waiting (the drive may still be formatting).
  TAnswer Format(bool enhanced, const std::function<bool()>& waiting = nullptr);
  // The sectors a format's answer lists as bad.
  static std::vector<uint16_t> BadSectorsOf(const TAnswer& answer);
  // True when every byte of a sector read is zero.
  static bool IsSectorEmpty(const TAnswer& answer);

  // What the drive's buffer last held (the frame last moved over the bus), for showing it; the
  // answers carry what counts.
  std::span<const uint8_t, kBufferSize> BusBytes() const { return std::span(Buffer); }

  const std::string& DensityText() const { return Density; }
  // The last status was answered and says a disk is in and the door closed: the controller's
  // "not ready" bit 7, which the drive sends inverted, reads 1.
  bool DiskReady() const { return DrivePresent && (Status[1] & 0x80) != 0; }
  // "D1:-- -" for a drive that did not answer the last status, else e.g. "D1:ED u".
  std::string StatusLine() const;

  uint8_t Tracks() const { return Percom.Tracks; }
  uint16_t SectorsPerTrack() const { return Percom.SectorsPerTrack; }
  uint16_t BytesPerSector() const { return Percom.BytesPerSector; }

  const uint8_t DeviceId;
  TAtari& Port;
  // What the drive last said of itself: its status block, its format, whether it answered.
  uint8_t Status[4] = {0, 0, 0, 0};
  TPercom Percom;
  bool DrivePresent = false;

 private:
  TAnswer StatusExchange(int attempts, bool quiet);
  // The XF551 answers at its speed once it acknowledged a command with bit 7 set (and takes a
  // write's data frame at that speed too): the port follows it there.
  void AnswerSpeed(const TRequest& request);
  bool AtXf551Speed(const TRequest& request) const;
  bool SendFrame(const uint8_t* bytes, uint32_t n);
  // One byte from the drive within the port's timeout; 0 and the line marked dirty when none.
  bool ReadByte(uint8_t& byte);
  // The command frame, until the drive answers it (its first byte in answer.Acknowledge).
  bool SendCommand(const TRequest& request, TAnswer& answer);
  // After the acknowledge: the data frame to the drive and the drive's acknowledge of it.
  bool SendDataFrame(const TRequest& request, TAnswer& answer);
  // The completion byte, waited for as the request says.
  bool ReadCompletion(const TRequest& request, TAnswer& answer);
  bool ReadDataFrame(uint32_t n, TAnswer& answer);
  // Records why the exchange failed; false.
  bool Fail(TAnswer& answer, TFailure failure);
  // A byte more on the line after a data frame: the frame did not end where it should.
  bool FrameGoesOn();
  bool MustWatch(uint32_t kind) const;
  // What was seen of the drive's frames is of its last format.
  void FormatChanged();
  // Waits until the line has been quiet as long as the longest answer of the last command takes
  // (plus the link's latency), dropping what comes, then purges: nothing of an earlier answer can
  // then be taken for the next one's.
  void WaitOutAnswer();
  // The wire time of n bytes at the line's rate, in ms.
  double WireMs(uint32_t n) const;
  // The most bytes the drive sends back for a request: acknowledge, completion, data frame.
  static uint32_t AnswerBytes(const TRequest& request);

  std::string Density;
  uint8_t Buffer[kBufferSize] = {};
  // An answer of the last command may still be on its way (it timed out somewhere, or a frame
  // was sent again); the next frame waits it out first.
  bool LineDirty = false;
  uint32_t LastAnswerBytes = 0;
  // The frames (their length, and whether of a boot sector) seen to end where they should in the
  // drive's format; a frame that went on has every later one watched.
  std::vector<uint32_t> FrameLengthsSeen;
  bool FramesGoOn = false;
  TSpeed Current;
};

}  // namespace sio
