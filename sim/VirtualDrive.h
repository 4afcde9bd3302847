#pragma once
// TDiskImage: the sectors of an ATR file (single 720 x 128, enhanced 1040 x 128, double 720 x 256
// with sectors 1 to 3 stored as 128 bytes). TVirtualDrive: a 1050-compatible drive D1 that
// answers status, PERCOM, read, write, set-PERCOM and format frames on such an image, with
// faults per sector, a write-protect tab and a disk that may not be formatted yet.
// Trap: the drive only composes answers; the interface decides whether a frame reached it
// (COMMAND, bit rate, line settings), hands it the data frame a write announced (Answer sets
// DataBytes) and decides when each answer byte arrives.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sio/protocol.h"

namespace sim {

// SIO checksum: add the bytes, whenever the sum exceeds 255 subtract 255.
uint8_t Checksum(std::span<const uint8_t> bytes);

enum TDensity : uint8_t { density_single, density_enhanced, density_double };

class TDiskImage {
 public:
  // Parses a whole ATR file; false and a short reason (no path in it) when it is none of the
  // three densities or its header disagrees with its size.
  static bool Parse(std::span<const uint8_t> atr, TDiskImage& image, std::string& error);
  // A disk of density whose every byte is zero.
  static TDiskImage Zeroed(TDensity density);

  TDensity Density() const { return Dens; }
  uint16_t SectorCount() const { return Count; }
  uint16_t SectorSize() const { return Size; }
  uint16_t SectorsPerTrack() const { return Dens == density_enhanced ? 26 : 18; }
  uint8_t Tracks() const { return 40; }
  // 128 for sectors 1 to 3 of a double-density image, else SectorSize. n from 1 to SectorCount.
  uint16_t SectorLength(uint16_t n) const;
  std::span<const uint8_t> Sector(uint16_t n) const;
  std::span<uint8_t> Sector(uint16_t n);
  // The whole ATR file of the disk as it is now.
  std::vector<uint8_t> AtrFile() const;

 private:
  TDensity Dens = density_single;
  uint16_t Count = 0;
  uint16_t Size = 128;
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

class TVirtualDrive {
 public:
  static constexpr uint8_t device_id = sio::DeviceD1;
  // A PAL Atari at the standard POKEY divisor 40: 1,773,447 / (2 x 47) bit/s.
  static constexpr double bit_rate = 1773447.0 / (2.0 * (sio::StandardDivisor + 7));
  static constexpr double ack_delay = 0.002;       // COMMAND released to 'A' or 'N'
  static constexpr double complete_delay = 0.001;  // 'A' to 'C' for status and PERCOM
  static constexpr double revolution = 60.0 / 288.0;
  // A format writes every track and reads it back.
  static constexpr double format_revolutions_per_track = 2;

  TVirtualDrive(TDriveKind kind, TDiskImage image, std::map<uint16_t, TFault> faults);
  // The drive's own speed (speed=): standard, ultra at a divisor ($3F answers it), or XF551.
  void SetSpeed(sio::TSpeed speed) { DriveSpeed = speed; }
  const sio::TSpeed& Speed() const { return DriveSpeed; }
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
  // The time one sector takes to pass under the head; a drive that answers at an ultra speed is
  // taken for a drive emulator, which has it at once.
  double SectorTime() const {
    return DriveSpeed.Kind == sio::TSpeed::speed_ultra ? emulator_latency
                                                       : revolution / Disk.SectorsPerTrack();
  }
  static constexpr double emulator_latency = 0.002;

  std::vector<uint8_t> StatusBlock() const;
  std::vector<uint8_t> PercomBlock() const;

  // The answer to a command frame for this drive (ID and checksum already checked); highSpeed:
  // the frame came, or the answer goes, at a high speed.
  TAnswer Answer(std::span<const uint8_t> frame, bool highSpeed = false);
  // The answer to the data frame (its bytes and checksum as they reached the drive) of the
  // write or set-PERCOM command last answered with DataBytes.
  TAnswer AnswerData(std::span<const uint8_t> frame, bool highSpeed = false);

 private:
  TAnswer AnswerFrame(std::span<const uint8_t> frame, bool highSpeed);
  TAnswer AnswerFormat(TDensity density);
  // The density the drive formats with '!' and reports while it is set to it.
  TDensity SetDensity() const { return Configured ? ConfiguredDensity : Disk.Density(); }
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
  // A PERCOM block the host set ('O'), when it is one of the three densities.
  bool Configured = false;
  TDensity ConfiguredDensity = density_single;
  // The command whose data frame comes next ('W', 'P' or 'O') and its sector.
  uint8_t Pending = 0;
  uint16_t PendingSector = 0;
  // The controller's inverted status after a failed read: a CRC error, or record not found on
  // a disk that is not formatted.
  uint8_t ReadErrorController = 0xF7;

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
