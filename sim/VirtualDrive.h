#pragma once
// TDiskImage: the sectors of an ATR file of a standard format, or the tracks of an ATX file with
// its sectors' places, statuses, copies and weak bytes. TVirtualDrive: a 1050 (or PERCOM,
// XF551, ultra-speed) drive answering each command as the real one does, in a handler of its own:
// its kind's delays or, at the wire's pace, its mechanism; the disk's failures, line faults.
// Trap: it only composes answers; the interface decides whether a frame reached it, hands it the
// data frame a write announced (Answer sets DataBytes) and times each answer byte.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sim/Mechanism.h"
#include "sio/Geometry.h"
#include "sio/Protocol.h"

namespace archive {
// archive/Atx.h: the layers that see the virtual drive need not see archive/.
struct TAtxImage;
}  // namespace archive

namespace sim {

// SIO checksum: add the bytes, whenever the sum exceeds 255 subtract 255.
uint8_t Checksum(std::span<const uint8_t> bytes);

// The formats of the 810 and the 1050, of a doubler and of a two-sided drive, as blank= names
// them.
enum TDensity : uint8_t { density_single, density_enhanced, density_double, density_quad };
constexpr const sio::TDiskGeometry& GeometryOf(TDensity density) {
  return density == density_enhanced ? sio::kEnhancedDensity
         : density == density_double ? sio::kDoubleDensity
         : density == density_quad   ? sio::kQuadDensity
                                     : sio::kSingleDensity;
}

class TDiskImage {
 public:
  // Parses a whole ATR file, or an ATX file; false and a short reason (no path in it) when it is
  // none of the four standard formats or its header disagrees with its size, or the ATX file
  // does not read.
  static bool Parse(std::span<const uint8_t> atr, TDiskImage& image, std::string& error);
  // A disk of geometry whose every byte is zero.
  static TDiskImage Zeroed(const sio::TDiskGeometry& geometry);

  const sio::TDiskGeometry& Geometry() const { return Shape; }
  uint16_t SectorCount() const { return static_cast<uint16_t>(Shape.Total()); }
  // 128 for sectors 1 to 3 of a disk of 256-byte sectors, else its sector size; n from 1.
  uint16_t SectorLength(uint16_t n) const { return Shape.SectorLength(n); }
  // Empty for a sector not on the disk.
  std::span<const uint8_t> Sector(uint16_t n) const;
  std::span<uint8_t> Sector(uint16_t n);
  // The whole ATR file of the disk as it is now.
  std::vector<uint8_t> AtrFile() const;
  // The tracks of an ATX disk, as its file has them; null for an ATR disk. Its sectors as an ATR
  // holds them are the first good copy of each (else the first with data, else zeros).
  const archive::TAtxImage* Atx() const { return Tracks.get(); }

 private:
  sio::TDiskGeometry Shape = sio::kSingleDensity;
  std::vector<uint8_t> Data;  // the sectors, as the ATR file holds them
  std::shared_ptr<const archive::TAtxImage> Tracks;
};

// drive_percom: a 1050-style drive with PERCOM (a doubler); drive_xf551: a PERCOM drive with the
// XF551's mechanism and high speed.
enum TDriveKind : uint8_t { drive_1050, drive_percom, drive_none, drive_hostile, drive_xf551 };

class THostileDrive;

// What a PERCOM drive answers in place of its image's geometry: a completion error, or a
// geometry of its own (formats the program may not be able to read).
struct TPercomOverride {
  bool Given = false;
  bool Fail = false;  // 'A', then 'E' and a corrupt frame
  uint8_t Tracks = 0;
  uint16_t SectorsPerTrack = 0;
  uint16_t BytesPerSector = 0;
};
// What a sector does when read. bad=, flaky= and short= are line faults (a checksum broken on
// the way, half a frame); crc=, rnf= and weak= what a real drive answers for a damaged disk:
// 'E' and a whole frame with its right checksum.
enum TFault : uint8_t {
  fault_none,
  fault_bad,
  fault_flaky,
  fault_silent,
  fault_nak,
  fault_short,
  fault_crc,   // the controller's CRC error; the frame holds the bytes it read
  fault_rnf,   // record not found; the frame holds what the drive's buffer held
  fault_weak,  // a CRC error with bytes that differ from one read to the next
};

// Requests of one command that fail: Count of them, from the From-th (1 for the first) on.
struct TRequestFaults {
  uint32_t Count = 0;
  uint32_t From = 1;
  // Whether the request numbered n (from 1) fails.
  bool Fails(uint32_t n) const { return n >= From && n - From < Count; }
};

// Faults of the drive as a whole, not of a sector.
struct TDriveFaults {
  TRequestFaults Status;  // status requests that get no answer
  TRequestFaults Percom;  // PERCOM requests that fail ('A', 'E', a corrupt frame)
  uint16_t OffFrom = 0;   // asked for this sector or a later one, the drive goes silent for good
};

// One stretch of the answer: Delay seconds after the previous stretch (or COMMAND's release)
// ended, then Bytes back to back, at Rate bit/s (0: the rate the exchange began at).
struct TAnswerPart {
  double Delay = 0;
  std::vector<uint8_t> Bytes;
  double Rate = 0;
};

struct TAnswer {
  std::vector<TAnswerPart> Parts;  // empty: the drive stays silent
  std::string Note;                // what the drive made of the frame, for the trace
  // After its parts the drive takes a data frame of this many bytes (its checksum included)
  // from the host, at DataRate bit/s (0: the exchange's), and answers it with AnswerData; 0: none.
  uint32_t DataBytes = 0;
  double DataRate = 0;
};

// What the drive does with the writes it takes: refuses them all (a write-protect tab), fails
// some sectors, or keeps one wrong byte in some while it reports success.
struct TWriteFaults {
  bool Protected = false;  // protect=1
  // protect=1@SECTOR: the tab found from the write of that sector on, as a drive whose disk
  // was swapped for a protected one (or its notch covered) between two writes reports it.
  uint16_t ProtectFrom = 0;
  std::set<uint16_t> Bad;      // wbad=: writes fail, and a format lists them bad
  std::set<uint16_t> Corrupt;  // wcorrupt=: the first byte is stored inverted
  bool Unformatted = false;    // blank=: nothing is found on the disk until it is formatted
};

// The delays of one kind of drive: what its mechanism takes (or an emulator's latency in place of
// the mechanism), each the fact it models.
struct TDriveTimings {
  double Ack = 0;       // COMMAND released (or a data frame taken) to 'A' or 'N'
  double Complete = 0;  // 'A' to 'C' of what needs no disk: status, PERCOM, the speed query
  // One turn of the disk; also what a blank disk's sector looked for, or a format the
  // write-protect tab stops, costs.
  double Revolution = 0;
  double FormatTrack = 0;  // one track formatted
  // A drive emulator has every sector, every write and a whole format this soon; 0: a mechanism.
  double EmulatorLatency = 0;

  // A sector coming round under the head: the turn shared by the track's sectors.
  constexpr double SectorTime(uint16_t sectorsPerTrack) const {
    return EmulatorLatency > 0 ? EmulatorLatency : Revolution / sectorsPerTrack;
  }
  constexpr double FormatTime(uint8_t tracks) const {
    return EmulatorLatency > 0 ? EmulatorLatency : tracks * FormatTrack;
  }
  // What 'W' adds to 'P': the drive reads the sector back, one more turn.
  constexpr double VerifyTime() const { return EmulatorLatency > 0 ? 0 : Revolution; }
  // A sector looked for and not there: a drive's own retries, 15 turns; an emulator's one turn.
  constexpr double NotFoundTime() const {
    return EmulatorLatency > 0 ? Revolution : kNotFoundTurns * Revolution;
  }
};

// The 1050 turns at 288 rpm; a format writes every track and reads it back, two turns a track.
inline constexpr TDriveTimings k1050Timings = {0.002, 0.001, 60.0 / 288.0, 2 * 60.0 / 288.0, 0};
// A drive that answers at an ultra speed is taken for a drive emulator: no mechanism to wait for,
// but for the turn a blank disk or the write-protect tab costs.
inline constexpr TDriveTimings kEmulatorTimings = [] {
  TDriveTimings timings = k1050Timings;
  timings.EmulatorLatency = 0.002;
  return timings;
}();
// The XF551 turns at 300 rpm.
inline constexpr TDriveTimings kXf551Timings = {0.002, 0.001, 0.2, 2 * 0.2, 0};
// The delays of a drive that answers at speed; a PERCOM drive, or another answering XF551-style,
// is modelled on the 1050's mechanism.
const TDriveTimings& TimingsOf(const sio::TSpeed& speed);

class TVirtualDrive {
 public:
  static constexpr uint8_t kDeviceId = sio::kDeviceD1;
  // A PAL Atari at the standard POKEY divisor 40: 1,773,447 / (2 x 47) bit/s.
  static constexpr double kBitRate = 1773447.0 / (2.0 * (sio::kStandardDivisor + 7));

  // The XF551's answers after its 'A' to a command with bit 7 set: POKEY divisor 16.
  static constexpr double kXf551Rate = 1773447.0 / (2.0 * (sio::kXf551Divisor + 7));

  // drive_xf551 has the XF551's speed from the start.
  TVirtualDrive(TDriveKind kind, TDiskImage image, std::map<uint16_t, TFault> faults);
  // The drive's own speed (speed=): standard, ultra at a divisor ($3F answers it), or XF551.
  void SetSpeed(sio::TSpeed speed) { DriveSpeed = speed; }
  // At the wire's pace a drive with a mechanism (not an emulator) waits for it: the disk's turn,
  // the head's steps, the motor; otherwise every sector takes its share of a turn.
  void SetPaced(bool paced);
  const TMechanism* Mechanism() const { return Mechanics ? &*Mechanics : nullptr; }
  // crc=, rnf=, weak= S:N: only the first N reads of S fail (a sector not named: every read).
  void SetFailingReads(std::map<uint16_t, uint32_t> reads) { FailingReads = std::move(reads); }
  // seed=: the bytes of weak sectors.
  void SetSeed(uint32_t seed) { Random.seed(seed); }
  // percomsides=1: the PERCOM block says one side whatever the disk.
  void SetPercomOneSide(bool one) { PercomOneSide = one; }
  // reports=sd: the status says single density whatever the disk (a doubler's misreport after a
  // disk change).
  void SetReportsSingle(bool single) { ReportsSingle = single; }
  const sio::TSpeed& Speed() const { return DriveSpeed; }
  const TDriveTimings& Timings() const {
    return DriveKind == drive_xf551 ? kXf551Timings : TimingsOf(DriveSpeed);
  }
  // A standard drive that answers $3F with a broken frame (speed=garbage).
  void SetGarbageHighSpeed(bool garbage) { Garbage = garbage; }
  // Sectors whose reads fail at high speed (hsbad=).
  void SetHighSpeedBad(std::set<uint16_t> sectors) { HighSpeedBad = std::move(sectors); }
  void SetWriteFaults(TWriteFaults faults) { WriteFaults = std::move(faults); }
  // Whether a write or a format has changed the disk since it was loaded (or last taken).
  bool Changed() const { return DiskChanged; }
  void TakeChanged() { DiskChanged = false; }
  // Whether the drive hears a command frame sent at rate (within 3 % of a rate it listens at).
  bool Hears(double rate) const;
  // The rate it acknowledges a command frame heard at frameRate (and answers it at, but for
  // what an XF551 sends after its 'A', whose parts carry their own rate).
  double AnswerRate(double frameRate) const;
  void SetPercomOverride(const TPercomOverride& percom) { Percom = percom; }
  void SetDriveFaults(const TDriveFaults& faults) { DriveFaults = faults; }
  // How many reads of each flaky sector fail before it reads well (a sector not named: one).
  void SetFlakyFailures(std::map<uint16_t, uint32_t> failures) {
    FlakyFailures = std::move(failures);
  }
  // disks=: the disks put in after the one in the drive, and the seconds the door stays open
  // between two of them. Once the last sector of a disk has been asked for, the second status
  // request in a row (nothing else between them) finds the door open; the next disk is in
  // changeSeconds later. After the last disk the door stays open.
  void SetNextDisks(std::vector<TDiskImage> disks, double changeSeconds);
  // The door opens and closes on the interface's clock: t is the time of the frame about to be
  // answered. Nothing happens without SetNextDisks.
  void Advance(std::span<const uint8_t> frame, double t);
  // No disk in the drive, or the door open: the status says not ready, reads are refused.
  bool DoorOpen() const { return Open; }
  // Every answer from now on is hostile's (drive=hostile).
  void SetHostile(std::shared_ptr<THostileDrive> hostile) { Hostile = std::move(hostile); }
  const THostileDrive* HostileDrive() const { return Hostile.get(); }

  TDriveKind Kind() const { return DriveKind; }
  // Whether it answers PERCOM ('N', 'O').
  bool HasPercom() const { return DriveKind == drive_percom || DriveKind == drive_xf551; }
  const TDiskImage& Image() const { return Disk; }
  TFault FaultOf(uint16_t sector) const;
  uint32_t FlakyFailuresOf(uint16_t sector) const;

  std::vector<uint8_t> StatusBlock() const;
  std::vector<uint8_t> PercomBlock() const;

  // The answer to a command frame for this drive (ID and checksum already checked), COMMAND
  // released at t; highSpeed: the frame came, or the answer goes, at a high speed.
  TAnswer Answer(std::span<const uint8_t> frame, double t = 0, bool highSpeed = false);
  // The answer to the data frame (its bytes and checksum as they reached the drive, the last at
  // t) of the write or set-PERCOM command last answered with DataBytes.
  TAnswer AnswerData(std::span<const uint8_t> frame, double t = 0, bool highSpeed = false);

 private:
  // A command frame as its handler reads it: the command without the XF551's bit 7, and aux.
  struct TRequest {
    uint8_t Command = 0;
    uint16_t Sector = 0;
    bool HighSpeed = false;
  };
  TAnswer AnswerFrame(std::span<const uint8_t> frame, bool highSpeed);

  // One handler per command.
  TAnswer AnswerStatus(const TRequest& request);
  TAnswer AnswerSpeedQuery(const TRequest& request);
  TAnswer AnswerReadPercom(const TRequest& request);
  TAnswer AnswerSetPercom(const TRequest& request);
  TAnswer AnswerRead(const TRequest& request);
  TAnswer AnswerWrite(const TRequest& request);
  TAnswer AnswerFormat(const TRequest& request);
  TAnswer AnswerFormatEnhanced(const TRequest& request);
  // The data frames that follow 'O' and a write's 'A' (its checksum checked already).
  TAnswer TakePercom(std::span<const uint8_t> block);
  TAnswer TakeSector(uint8_t command, std::span<const uint8_t> data, bool highSpeed);
  TAnswer FormatTo(const sio::TDiskGeometry& geometry);
  TAnswer ReadError(uint16_t n, double delay, uint8_t controller, std::string note);
  // A read of sector n of an ATX disk: the copy the head meets first, as the file records it.
  TAnswer AnswerAtxRead(uint16_t n, const std::string& which);
  // A drive's own failure: 'E' and a whole frame of bytes, its checksum right.
  TAnswer DiskError(const std::vector<uint8_t>& bytes, double delay, uint8_t controller,
                    std::string note);
  // What the controller read of a weak sector: its bytes, random from an offset of its own on.
  std::vector<uint8_t> WeakBytes(uint16_t n);
  // The buffer's first length bytes (zeros after a power-up).
  std::vector<uint8_t> BufferBytes(uint16_t length) const;
  void Fill(std::span<const uint8_t> bytes);

  // The answer ladder: 'A' (or 'N') after the acknowledge delay; then, delay later, 'C' or 'E'
  // and the data frame, if any, checksum included (Frame, BrokenFrame).
  TAnswer Nak(std::string note) const;
  TAnswer Ack(std::string note, uint32_t dataBytes) const;
  TAnswer Complete(double delay, std::string note, const std::vector<uint8_t>& frame = {}) const;
  TAnswer Error(double delay, std::string note, const std::vector<uint8_t>& frame = {}) const;

  // The time one sector takes to pass under the head of this disk.
  double SectorTime() const { return Timings().SectorTime(Disk.Geometry().SectorsPerTrack); }
  // The completion's delay, after the 'A', of a read of sector n, of one not found, and of a
  // write: the mechanism's at the wire's pace, else the turn's share.
  double ReadDelay(uint16_t n);
  double NotFoundDelay(uint16_t n);
  double WriteDelay(uint16_t n, bool verify);
  double FormatDelay(const sio::TDiskGeometry& geometry);
  // From the end of the drive's 'A' to t.
  double Until(double t) const { return std::max(0.0, t - WorkStart); }
  bool OnDisk(uint16_t n) const { return n != 0 && n <= Disk.SectorCount(); }
  // The format the drive formats with '!' and reports while it is set to it.
  const sio::TDiskGeometry& SetGeometry() const {
    return Configured ? ConfiguredGeometry : Disk.Geometry();
  }
  // The tab, or a disk of an ATX file: the copy-protected disks it keeps came without a
  // write-enable notch, and a stock drive could not write their duplicates or weak bytes.
  bool WriteProtected() const { return WriteFaults.Protected || Disk.Atx() != nullptr; }
  // An error the next status reports: the first byte's flags, the controller's inverted bits.
  void Report(uint8_t flags, uint8_t controller) {
    LastFlags = flags;
    LastController = controller;
  }

  TDriveKind DriveKind;
  TDiskImage Disk;
  std::map<uint16_t, TFault> Faults;
  std::map<uint16_t, uint32_t> FailingReads;
  std::optional<TMechanism> Mechanics;
  double Now = 0;        // when the frame being answered was taken
  double WorkStart = 0;  // when its 'A' has gone: the drive's work begins
  // The sector buffer: the last sector read or written, zeros after a power-up.
  std::vector<uint8_t> Buffer = std::vector<uint8_t>(256, 0);
  std::mt19937 Random{1};
  std::map<uint16_t, uint16_t> WeakOffsets;           // from where each weak sector reads at random
  std::map<uint16_t, std::vector<uint8_t>> LastWeak;  // what it read last
  bool PercomOneSide = false;
  bool ReportsSingle = false;
  std::map<uint16_t, uint32_t> Reads;  // reads so far of each faulty sector
  std::map<uint16_t, uint32_t> FlakyFailures;
  TPercomOverride Percom;
  TDriveFaults DriveFaults;
  uint32_t StatusRequests = 0;
  uint32_t PercomRequests = 0;
  uint8_t LastFlags = 0x00;       // the status's first byte as the last read left it
  uint8_t LastController = 0xFF;  // its second, the controller's status inverted

  bool Off = false;
  std::shared_ptr<THostileDrive> Hostile;
  sio::TSpeed DriveSpeed;
  std::set<uint16_t> HighSpeedBad;
  bool Garbage = false;
  TWriteFaults WriteFaults;
  bool DiskChanged = false;
  // A PERCOM block the host set ('O'), when it is one of the three standard formats.
  bool Configured = false;
  sio::TDiskGeometry ConfiguredGeometry = sio::kSingleDensity;
  // The command whose data frame comes next ('W', 'P' or 'O') and its sector.
  uint8_t Pending = 0;
  uint16_t PendingSector = 0;

  bool Changes = false;  // disks= was given
  std::vector<TDiskImage> NextDisks;
  double ChangeSeconds = 0;
  bool Open = false;
  double OpenedAt = 0;
  bool ReadThrough = false;  // the disk's last sector has been asked for
  bool LastWasStatus = false;
};

// A command that names a sector of the disk: a read or a write, at either speed. The faults tied
// to a sector (off=, unplug=) take them all.
inline bool IsSectorCommand(uint8_t command) {
  const uint8_t plain = command & 0x7F;
  return plain == 'R' || plain == 'W' || plain == 'P';
}

}  // namespace sim
