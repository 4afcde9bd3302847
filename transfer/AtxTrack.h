#pragma once
// ReadAtxTrack: one track of a disk, copy-protected or not, as an ATX image keeps it, through a
// stock drive that reads sectors by number only. What the drive tells is its completion, its
// data frame, the controller's byte in the status after an 'E', and the time each answer takes:
// the sectors' places on the track come from the answers' times on the monotonic clock, fitted
// modulo the disk's turn; a number asked for at several points of the turn shows each of its
// copies; a sector answered with a CRC error is read again until its changing bytes show.
// Trap: the positions are relative to one another on the track (a drive tells nothing of the
// index hole): the track's first copy in time sits at the position the answers' own delay
// gives, the others where they lie after it. The drive must keep turning between the reads of
// a track (they follow one another closely), or the fit loses its phase.
#include <cstdint>
#include <functional>
#include <vector>

#include "archive/Atx.h"
#include "sio/Geometry.h"
#include "sio/Tenfifty.h"

namespace transfer {

// The disk's turn at 288 rpm, as the format counts it.
inline constexpr double kNominalTurn = 60.0 / 288;
// The most turns of the disk spent on one track when none are given: a plain SD track takes
// about 40, ED and DD ones about 55, protected ones 60 and more (a missing sector 15 of its own).
inline constexpr uint16_t kDefaultAtxTurns = 100;

struct TAtxTrackOptions {
  uint16_t Turns = kDefaultAtxTurns;  // the most turns spent on the track
  // The turn as the disk's earlier tracks measured it, and over how many turns (0: not yet):
  // the drive turns the next track as fast, and a turn known well from the start keeps two
  // copies of one number apart however long ago one was seen.
  double Turn = 0;
  double TurnSpan = 0;
  // After every exchange with the drive (sector is the number within the track asked for, 0 for
  // a status): the caller shows it and says whether to go on (false: the track stops where it
  // is, what was found kept).
  std::function<bool(uint8_t sector, const sio::TAnswer& answer)> AfterExchange = nullptr;
};

// What one sector number of the track came to.
struct TAtxSectorSeen {
  uint8_t Number = 0;  // within the track, from 1
  uint8_t Copies = 0;  // headers of this number found (0 and not Unread: missing everywhere)
  bool Good = false;   // a copy read without an error: its bytes are the ATR's sector
  bool Weak = false;   // a copy whose bytes changed from read to read
  uint16_t Reads = 0;  // reads asked for it
  // No read of it came back from the disk (the link failed on each, or the track ended before
  // it was asked): with Copies 0 it is not known to be missing.
  bool Unread = false;
};

struct TAtxTrackRead {
  archive::TAtxTrack Track;          // every copy found, by position
  std::vector<TAtxSectorSeen> Seen;  // one for each sector number of the format, by number
  double Seconds = 0;                // the track took, on the monotonic clock
  double Turn = 0;                   // the turn measured on it, in seconds
  double TurnSpan = 0;               // the turns that measure spans, the earlier tracks' too
  double FitError = 0;               // the positions' residual (RMS), as a fraction of a turn
  uint16_t Reads = 0;                // reads asked for on the track
  bool TurnsSpent = false;           // the bound was reached before every copy was seen enough
  bool Stopped = false;              // AfterExchange said stop: the track is not whole
  sio::TFailure Failure = sio::fail_none;  // the drive or the interface lost (the track not whole)
};

// Reads track (from 0) of geometry (SD, ED or DD) on drive.
TAtxTrackRead ReadAtxTrack(sio::TTenfifty& drive, const sio::TDiskGeometry& geometry, uint8_t track,
                           const TAtxTrackOptions& options);

}  // namespace transfer
