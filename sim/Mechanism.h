#pragma once
// TMechanism: the moving parts of a drive at the wire's pace, on the interface's clock: the disk
// turning under the head, the sectors where its format lays them on each track, the head stepping
// from track to track, the motor coming up to speed and running on after a command.
// Trap: times are seconds on the interface's clock, and the disk's angle is the clock's modulo a
// turn (as if it never stopped), so a run repeats exactly; a stopped motor costs its spin-up only.
#include <cstddef>
#include <cstdint>
#include <span>

#include "sio/Geometry.h"

namespace sim {

// Where a format puts the sectors of a track: slot k begins k pitches after the track's start;
// sector 1 takes slot 0, and each next sector the slot Step further on (a taken slot passed by).
struct TTrackLayout {
  double Pitch = 0;       // seconds from one slot's start to the next's
  uint16_t Step = 1;      // slots from one sector to the next in number
  double SectorTime = 0;  // the sector under the head: its header, its data and their CRCs
};

// The turns of a drive's own retries before it gives a sector up as not found (the 1050's).
inline constexpr uint32_t kNotFoundTurns = 15;

// The figures of one kind of mechanism, in seconds.
struct TMechanics {
  double Revolution = 0;
  double TrackStep = 0;              // one track
  double Settle = 0;                 // after the last step
  bool PastAndBack = false;          // moving inward it steps one track further, and back
  double SpinUp = 0;                 // a stopped motor up to speed
  double RunOn = 0;                  // the motor runs on after the last command that used it
  double TrackSkew = 0;              // each track's layout rotated against the previous track's
  uint32_t NotFoundTurns = 0;        // the turns of its own retries before a sector is given up
  bool SecondSideBackwards = false;  // sector 721 is on the last track of the second side
  TTrackLayout Single, Enhanced, Double;

  // The layout of geometry's format.
  const TTrackLayout& LayoutOf(const sio::TDiskGeometry& geometry) const {
    return geometry.SectorSize == 256 ? Double : geometry.SectorsPerTrack == 26 ? Enhanced : Single;
  }
};

// The 1050 (and a 1050 with a doubler, a PERCOM drive built on it).
extern const TMechanics k1050Mechanics;
// The XF551.
extern const TMechanics kXf551Mechanics;

class TMechanism {
 public:
  explicit TMechanism(const TMechanics& mechanics) : Figures(&mechanics) {}
  const TMechanics& Mechanics() const { return *Figures; }

  // A read of sector n of a disk of geometry asked for at t: when the controller has it.
  double Read(double t, const sio::TDiskGeometry& geometry, uint16_t n);
  // A sector looked for at t and not found: when the drive gives up.
  double Miss(double t, const sio::TDiskGeometry& geometry, uint16_t n);
  // A read on track asked for at t of a sector whose copies come under the head at angles
  // (seconds after the index, angles not empty): the copy the head meets first once it is on
  // the track, and when the controller has it, sectorTime after that copy's header came round.
  struct TMeeting {
    size_t Copy = 0;
    double Done = 0;
  };
  TMeeting ReadFirstOf(double t, uint8_t track, std::span<const double> angles, double sectorTime);
  // A sector looked for on track at t and not found there: when the drive gives up.
  double MissOn(double t, uint8_t track);
  // A write of sector n asked for at t (verify: read back once it comes round again): when the
  // sector is written (and read back).
  double Write(double t, const sio::TDiskGeometry& geometry, uint16_t n, bool verify);
  // A format of tracks tracks asked for at t, taking duration from track 0 on: when it is done.
  double Format(double t, uint8_t tracks, double duration);
  // Whether the motor runs at t (the status's "motor on").
  bool MotorOn(double t) const { return t < MotorOffAt; }
  // The head's track.
  uint8_t Track() const { return Head; }

  // Where sector n (from 1) of geometry's format begins on its track, in seconds from the start
  // of track 0's first slot, before the track's skew.
  static double SlotStart(const TTrackLayout& layout, uint16_t sectorsPerTrack, uint16_t n);

 private:
  struct TPlace {
    uint8_t Track = 0;
    double Angle = 0;  // seconds after the turn's start that the sector comes under the head
  };
  TPlace PlaceOf(const sio::TDiskGeometry& geometry, uint16_t n) const;
  // The motor up to speed and the head settled on track, for a command that begins at t.
  double Ready(double t, uint8_t track);
  // The first time at or after t that the angle comes under the head.
  double Under(double t, double angle) const;
  // The command that used the motor ended at t: it runs on from there.
  void Done(double t) { MotorOffAt = t + Figures->RunOn; }

  const TMechanics* Figures;
  uint8_t Head = 0;  // a drive finds track 0 when it is switched on
  double MotorOffAt = -1;
};

}  // namespace sim
