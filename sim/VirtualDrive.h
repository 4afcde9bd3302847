#pragma once
// TDiskImage: the sectors of an ATR file of a standard format, laid out by sio::TDiskGeometry.
// TVirtualDrive: a 1050 (or PERCOM, XF551-style, ultra-speed) drive that answers each command in
// a handler of its own, with its kind's delays (TDriveTimings), faults and a write-protect tab.
// Trap: it only composes answers; the interface decides whether a frame reached it, hands it the
// data frame a write announced (Answer sets DataBytes) and times each answer byte.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sio/Geometry.h"
#include "sio/Protocol.h"

namespace sim {

// SIO checksum: add the bytes, whenever the sum exceeds 255 subtract 255.
uint8_t Checksum(std::span<const uint8_t> bytes);

// The formats of the 810 and the 1050 and of a doubler, as blank= names them.
enum TDensity : uint8_t { density_single, density_enhanced, density_double };
constexpr const sio::TDiskGeometry& GeometryOf(TDensity density) {
  return density == density_enhanced ? sio::kEnhancedDensity
         : density == density_double ? sio::kDoubleDensity
                                     : sio::kSingleDensity;
}

class TDiskImage {
 public:
  // Parses a whole ATR file; false and a short reason (no path in it) when it is none of the
  // three standard formats or its header disagrees with its size.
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

 private:
  sio::TDiskGeometry Shape = sio::kSingleDensity;
  std::vector<uint8_t> Data;  // the sectors, as the ATR file holds them
};

enum TDriveKind : uint8_t { drive_1050, drive_percom, drive_none, drive_hostile };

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
enum TFault : uint8_t { fault_none, fault_bad, fault_flaky, fault_silent, fault_nak, fault_short };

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
// ended, then Bytes back to back.
struct TAnswerPart {
  double Delay = 0;
  std::vector<uint8_t> Bytes;
};

struct TAnswer {
  std::vector<TAnswerPart> Parts;  // empty: the drive stays silent
  std::string Note;                // what the drive made of the frame, for the trace
  // After its parts the drive takes a data frame of this many bytes (its checksum included)
  // from the host, and answers it with AnswerData; 0: none.
  uint32_t DataBytes = 0;
};

// What the drive does with the writes it takes: refuses them all (a write-protect tab), fails
// some sectors, or keeps one wrong byte in some while it reports success.
struct TWriteFaults {
  bool Protected = false;      // protect=1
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
// The delays of a drive that answers at speed; a PERCOM or an XF551-style drive is modelled on
// the 1050's mechanism.
const TDriveTimings& TimingsOf(const sio::TSpeed& speed);

class TVirtualDrive {
 public:
  static constexpr uint8_t kDeviceId = sio::kDeviceD1;
  // A PAL Atari at the standard POKEY divisor 40: 1,773,447 / (2 x 47) bit/s.
  static constexpr double kBitRate = 1773447.0 / (2.0 * (sio::kStandardDivisor + 7));

  TVirtualDrive(TDriveKind kind, TDiskImage image, std::map<uint16_t, TFault> faults);
  // The drive's own speed (speed=): standard, ultra at a divisor ($3F answers it), or XF551.
  void SetSpeed(sio::TSpeed speed) { DriveSpeed = speed; }
  const sio::TSpeed& Speed() const { return DriveSpeed; }
  const TDriveTimings& Timings() const { return TimingsOf(DriveSpeed); }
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
  // The rate it answers a frame of command heard at frameRate.
  double AnswerRate(double frameRate, uint8_t command) const;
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
  const TDiskImage& Image() const { return Disk; }
  TFault FaultOf(uint16_t sector) const;
  uint32_t FlakyFailuresOf(uint16_t sector) const;

  std::vector<uint8_t> StatusBlock() const;
  std::vector<uint8_t> PercomBlock() const;

  // The answer to a command frame for this drive (ID and checksum already checked); highSpeed:
  // the frame came, or the answer goes, at a high speed.
  TAnswer Answer(std::span<const uint8_t> frame, bool highSpeed = false);
  // The answer to the data frame (its bytes and checksum as they reached the drive) of the
  // write or set-PERCOM command last answered with DataBytes.
  TAnswer AnswerData(std::span<const uint8_t> frame, bool highSpeed = false);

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

  // The answer ladder: 'A' (or 'N') after the acknowledge delay; then, delay later, 'C' or 'E'
  // and the data frame, if any, checksum included (Frame, BrokenFrame).
  TAnswer Nak(std::string note) const;
  TAnswer Ack(std::string note, uint32_t dataBytes) const;
  TAnswer Complete(double delay, std::string note, const std::vector<uint8_t>& frame = {}) const;
  TAnswer Error(double delay, std::string note, const std::vector<uint8_t>& frame = {}) const;

  // The time one sector takes to pass under the head of this disk.
  double SectorTime() const { return Timings().SectorTime(Disk.Geometry().SectorsPerTrack); }
  bool OnDisk(uint16_t n) const { return n != 0 && n <= Disk.SectorCount(); }
  // The format the drive formats with '!' and reports while it is set to it.
  const sio::TDiskGeometry& SetGeometry() const {
    return Configured ? ConfiguredGeometry : Disk.Geometry();
  }
  // An error the next status reports: the first byte's flags, the controller's inverted bits.
  void Report(uint8_t flags, uint8_t controller) {
    LastFlags = flags;
    LastController = controller;
  }

  TDriveKind DriveKind;
  TDiskImage Disk;
  std::map<uint16_t, TFault> Faults;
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
