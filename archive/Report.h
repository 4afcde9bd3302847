#pragma once
// TRescueReport: what happened to every sector of one rescue, for the files kept beside its
// image: NAME.txt, plain text that a person and grep read (the program, the time, the drive's
// answers, the format and speed, the counts, the digests of the image file and of its sectors
// alone, one line per sector that was not good at its first read, and every sector's final
// state as ranges), and NAME.json, the same for scripts. The text's state lines are also what a
// later --resume reads back.
// Trap: the report describes the image file byte for byte; Hashes must be of what was written.
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "archive/Contents.h"
#include "archive/SectorStates.h"
#include "platform/Hash.h"

namespace archive {

// One read of a sector that did not bring it.
struct TFailedRead {
  uint8_t Pass = 1;
  std::string Answer;               // "no answer", "NAK", "ERROR", "checksum wrong", ...
  bool HighSpeed = false;           // asked for at a high speed
  bool StatusRead = false;          // the recovery after it got the drive's status
  std::array<uint8_t, 4> Status{};  // that status, in wire order
};

struct TSectorRecord {
  uint16_t Attempts = 0;  // passes that asked for the sector, each with its recovery and retries
  uint16_t Reads = 0;     // read commands sent for it (a high-speed read and its standard one: 2)
  std::vector<TFailedRead> Failed;
  // A sector the drive answered with an error and a whole frame: how many different contents
  // those frames brought (2 or more: a weak sector), and whether the image holds the drive's
  // bytes of it (its controller saw a CRC error and nothing else).
  uint16_t Contents = 0;
  bool BytesKept = false;
};

// One sitting of a rescue: when it began and how long it read.
struct TSitting {
  std::string StartedUtc;
  double Seconds = 0;
};

// A sector that tells one disk from another, and the start of its bytes' SHA-256.
struct TIdentitySector {
  uint16_t Sector = 0;
  std::string Hash;  // 16 hex digits
};

// One track of a disk read as an ATX image keeps it: what was found on it and what it took.
struct TAtxTrackSummary {
  uint8_t Track = 0;     // from 0
  uint16_t Headers = 0;  // sector headers found, every copy counted
  // Sector numbers within the track (from 1): of more than one copy (and how many), with bytes
  // that change from read to read (and from which byte), answered with a CRC error, not found.
  std::vector<std::pair<uint8_t, uint8_t>> Duplicated;
  std::vector<std::pair<uint8_t, uint16_t>> Weak;
  std::vector<uint8_t> CrcErrors;
  std::vector<uint8_t> Missing;
  std::vector<uint8_t> Unread;  // never answered from the disk: not known to be missing
  uint16_t Reads = 0;
  double Seconds = 0;
  double Turn = 0;           // the turn measured, seconds
  double FitError = 0;       // the positions' residual, a fraction of a turn
  bool TurnsSpent = false;   // the bound on turns cut the track's reading short
  bool FromPartial = false;  // taken from the partial image a resume went on from

  bool Protected() const {
    return !Duplicated.empty() || !Weak.empty() || !CrcErrors.empty() || !Missing.empty();
  }
};

struct TRescueReport {
  std::string Program;     // "Pelmo 1.0.0.0"
  std::string StartedUtc;  // ISO 8601, "2026-12-21T14:03:07Z"
  std::string Interface;   // the --interface kind, "libftdi"
  std::string Serial;      // the interface's serial number
  std::string Drive;       // the drive on its bus, "D1"
  std::array<uint8_t, 4> Status{};
  std::array<uint8_t, 12> Percom{};
  bool PercomAnswered = false;  // the drive sent its PERCOM block (else the format is its status')
  uint8_t Tracks = 0;
  uint16_t SectorsPerTrack = 0;
  uint16_t BytesPerSector = 0;
  uint8_t Sides = 1;
  bool GeometryForced = false;  // --geometry gave the format, not the drive
  std::string Speed;            // "standard (divisor 40)", "divisor 8 (ultra speed)", ...
  uint16_t AtStandard = 0;
  uint8_t Passes = 1;
  double DurationSeconds = 0;
  std::string Image;                   // the image file's name
  platform::THashes Hashes;            // of the image file
  platform::THashes DataHashes;        // of its sectors alone: an ATR's and an XFD's agree
  uint32_t DataBytes = 0;              // the sectors' bytes
  std::string Ending;                  // "complete", or why the reading stopped
  std::vector<sectStatus> States;      // every sector's final state, from sector 1
  std::vector<TSectorRecord> Records;  // every sector's reads, from sector 1
  TDiskContents Contents;              // what the image holds; not looked at: no such part
  // A merged image's (none: a rescue's): the reads it was made of, where each sector came from
  // (from sector 1: a read's file name, "library: PATH", or empty for none), and the sectors
  // that two reads got good with different bytes, one line each.
  std::vector<std::string> MergedFrom;
  std::vector<std::string> Sources;
  std::vector<std::string> Conflicts;
  // The disk's identity: the good sectors of kIdentitySectors, as this reading holds them.
  std::vector<TIdentitySector> Identity;
  std::string ResumedFrom;        // the partial image this reading went on from; empty: none
  std::vector<TSitting> Earlier;  // the sittings before this one, oldest first
  // An ATX image's tracks, by number; empty for an ATR or XFD.
  std::vector<TAtxTrackSummary> AtxTracks;

  uint16_t Count(sectStatus state) const;
  // Bad sectors whose drive's bytes the image holds.
  uint16_t BytesKept() const;
};

// The status bits a person reads: the first byte's flags, the second byte's inverted FDC bits.
std::string DecodeStatus(const std::array<uint8_t, 4>& status);
// The floppy controller's errors in a status (its second byte, which a 1050 sends inverted):
// bit 2 lost data, 3 CRC error, 4 record not found, 5 record type (a deleted mark).
uint8_t ControllerErrors(const std::array<uint8_t, 4>& status);
inline constexpr uint8_t kFdcLostData = 0x04;
inline constexpr uint8_t kFdcCrcError = 0x08;
inline constexpr uint8_t kFdcNotFound = 0x10;
inline constexpr uint8_t kFdcRecordType = 0x20;

// Both name the sectors recovered on a later pass than the first (good or empty, asked for by
// more than one pass): the text in a line of their own when there are any, the JSON always.
std::string ReportText(const TRescueReport& report);
// "track 1: 19 headers, 40 reads, 5.21 s, 25.0 turns of 208.3 ms, fit 0.31% of a turn; sector 1
// 3 copies, ...": one track of an ATX image, as the report and the end of a rescue say it.
std::string AtxTrackLine(const TAtxTrackSummary& track);
std::string ReportJson(const TRescueReport& report);

// The sectors whose contents tell a disk: the boot sectors and the first DOS's table.
inline constexpr uint16_t kIdentitySectors[] = {1, 2, 3, 360};
std::string IdentityHash(const uint8_t* bytes, size_t n);

// What a resume reads back from a partial image's report.
struct TReportBack {
  uint8_t Tracks = 0;
  uint16_t SectorsPerTrack = 0;
  uint16_t BytesPerSector = 0;
  uint8_t Sides = 1;
  std::vector<sectStatus> States;
  std::string Sha256;  // of its image, lower-case hex; empty: the report names none
  bool PercomAnswered = false;
  std::array<uint8_t, 12> Percom{};
  std::vector<TIdentitySector> Identity;
  std::vector<TSitting> Sittings;  // every sitting it records, its own last
};

// Reads a report's text back; false with a one-line reason, and the number of the line that
// cannot be read (0 when no single line is at fault).
bool ReadReport(const std::string& text, TReportBack& back, std::string& error, size_t& line);

// The sectors' states from a report's text (its "good", "empty", "bad" and "not read" lines) and
// its format (sides 1 for a report that names none); false with a one-line reason when the text
// is no report of ours.
bool ReadReportStates(const std::string& text, uint8_t& tracks, uint16_t& sectorsPerTrack,
                      uint16_t& bytesPerSector, uint8_t& sides, std::vector<sectStatus>& states,
                      std::string& error);

// "1-4,6,9-12" for the sectors (from 1) whose state is wanted; "-" when none.
std::string SectorRanges(const std::vector<sectStatus>& states, sectStatus wanted);

// The file name of a report or picture beside an image: "disk.atr" with ".txt" gives "disk.txt".
std::string BesideImage(const std::string& image, const std::string& extension);

}  // namespace archive
