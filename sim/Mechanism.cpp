#include "sim/Mechanism.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace sim {

namespace {

// The 1050's standard layouts, from the start of sector 1: SD's odd sectors 11,072 us apart from
// 0, its even ones from 99,648 (9 slots on); ED's odd ones 7,680 us apart, its even ones from
// 99,840 (13 slots on). A sector passes under the head in 9.92 ms in FM, 5.6 ms in MFM.
constexpr TTrackLayout k1050Single = {0.011072, 9, 0.00992};
constexpr TTrackLayout k1050Enhanced = {0.007680, 13, 0.0056};
// DD has no published layout: an estimate. MFM bytes take 32 us, so a 256-byte sector takes
// 128 x 32 us more than ED's 5.6 ms; 18 records of 340 bytes (10,880 us) fit in a turn. The slots
// follow the rule of the 1050's own layouts, the next sector coming round once the last one's
// frames are through: 15 slots (163 ms) cover 'C' and 257 bytes at 19,200 bit/s (134 ms).
constexpr TTrackLayout kDoublerDouble = {0.010880, 15, 0.0056 + 128 * 32e-6};
// The XF551 answers DD at 38,400 bit/s (67 ms a sector's frames): half a turn, as SD, will do.
constexpr TTrackLayout kXf551Double = {0.010880, 9, 0.0056 + 128 * 32e-6};

}  // namespace

// The 1050: 288 rpm; 20.3 ms a track and 20.2 ms of settling, one track further and back when
// moving inward; 0.5 s to speed, 8 s of running on; 15 turns of retries for a sector not found;
// a track formatted in 215.04 ms from the index, so each track's layout is 2 x (215.04 - 208.33)
// ms later than the one before. A two-sided PERCOM drive on it is taken to number its second side
// as the XF551 does.
const TMechanics k1050Mechanics = {
    .Revolution = 60.0 / 288,
    .TrackStep = 0.0203,
    .Settle = 0.0202,
    .PastAndBack = true,
    .SpinUp = 0.5,
    .RunOn = 8.0,
    .TrackSkew = 0.013414,
    .NotFoundTurns = kNotFoundTurns,
    .SecondSideBackwards = true,
    .Single = k1050Single,
    .Enhanced = k1050Enhanced,
    .Double = kDoublerDouble,
};

// The XF551: 300 rpm. Its controller, a WD1772 (a list of the drives' controllers, 1991), steps
// at 2, 3, 5 or 6 ms (the WD1770/1772 data sheet): 6 ms, a 5.25-inch mechanism's rate, and no step
// past the track (its track changes are faster than the 1050's, a user's report of 1991); 30 ms
// of settling and the controller's own motor control, 6 index pulses to speed and off after 9
// idle turns, are the data sheet's and an estimate of what the firmware uses. The second side
// is written backwards, sector 721 on the last track (the Atari 8-bit FAQ). The 1050's retries,
// SD and ED layouts (an XF551's disks read in a 1050), and no skew between tracks: estimates.
const TMechanics kXf551Mechanics = {
    .Revolution = 0.2,
    .TrackStep = 0.006,
    .Settle = 0.030,
    .PastAndBack = false,
    .SpinUp = 6 * 0.2,
    .RunOn = 9 * 0.2,
    .TrackSkew = 0.0,
    .NotFoundTurns = kNotFoundTurns,
    .SecondSideBackwards = true,
    .Single = k1050Single,
    .Enhanced = k1050Enhanced,
    .Double = kXf551Double,
};

double TMechanism::SlotStart(const TTrackLayout& layout, uint16_t sectorsPerTrack, uint16_t n) {
  std::vector<bool> taken(sectorsPerTrack, false);
  uint16_t slot = 0;
  for (uint16_t k = 1;; ++k) {
    while (taken[slot]) slot = static_cast<uint16_t>((slot + 1) % sectorsPerTrack);
    if (k == n) break;
    taken[slot] = true;
    slot = static_cast<uint16_t>((slot + layout.Step) % sectorsPerTrack);
  }
  return slot * layout.Pitch;
}

TMechanism::TPlace TMechanism::PlaceOf(const sio::TDiskGeometry& geometry, uint16_t n) const {
  const uint32_t spt = std::max<uint16_t>(geometry.SectorsPerTrack, 1);
  const uint32_t perSide = std::max<uint32_t>(uint32_t{geometry.Tracks} * spt, 1);
  const uint32_t k = n - 1u;
  const uint32_t side = k / perSide;
  uint32_t track = (k % perSide) / spt;
  if (side > 0 && Figures->SecondSideBackwards) track = geometry.Tracks - 1u - track;
  const TTrackLayout& layout = Figures->LayoutOf(geometry);
  const double start =
      SlotStart(layout, static_cast<uint16_t>(spt), static_cast<uint16_t>(k % spt + 1));
  const double angle = std::fmod(start + track * Figures->TrackSkew, Figures->Revolution);
  return {static_cast<uint8_t>(track), angle};
}

double TMechanism::Ready(double t, uint8_t track) {
  const TMechanics& m = *Figures;
  // The head steps while the motor comes up to speed.
  const double spinUp = MotorOn(t) ? 0 : m.SpinUp;
  double seek = 0;
  if (track != Head) {
    const int tracks = std::abs(int{track} - int{Head});
    const int steps = tracks + (track > Head && m.PastAndBack ? 1 : 0);
    seek = steps * m.TrackStep + m.Settle;
  }
  Head = track;
  return t + std::max(spinUp, seek);
}

double TMechanism::Under(double t, double angle) const {
  const double r = Figures->Revolution;
  const double wait = std::fmod(angle - std::fmod(t, r) + 2 * r, r);
  return t + wait;
}

double TMechanism::Read(double t, const sio::TDiskGeometry& geometry, uint16_t n) {
  const TPlace place = PlaceOf(geometry, n);
  const double ready = Ready(t, place.Track);
  const double done = Under(ready, place.Angle) + Figures->LayoutOf(geometry).SectorTime;
  Done(done);
  return done;
}

double TMechanism::Miss(double t, const sio::TDiskGeometry& geometry, uint16_t n) {
  return MissOn(t, PlaceOf(geometry, n).Track);
}

TMechanism::TMeeting TMechanism::ReadFirstOf(double t, uint8_t track,
                                             std::span<const double> angles, double sectorTime) {
  const double ready = Ready(t, track);
  TMeeting first{0, Under(ready, angles.front())};
  for (size_t i = 1; i < angles.size(); ++i) {
    const double under = Under(ready, angles[i]);
    if (under < first.Done) first = {i, under};
  }
  first.Done += sectorTime;
  Done(first.Done);
  return first;
}

double TMechanism::MissOn(double t, uint8_t track) {
  const double done = Ready(t, track) + Figures->NotFoundTurns * Figures->Revolution;
  Done(done);
  return done;
}

double TMechanism::Write(double t, const sio::TDiskGeometry& geometry, uint16_t n, bool verify) {
  const TPlace place = PlaceOf(geometry, n);
  const double ready = Ready(t, place.Track);
  const double done = Under(ready, place.Angle) + Figures->LayoutOf(geometry).SectorTime +
                      (verify ? Figures->Revolution : 0);
  Done(done);
  return done;
}

double TMechanism::Format(double t, uint8_t tracks, double duration) {
  // Track after track from the first, the steps between them within each track's time.
  const double done = Ready(t, 0) + duration;
  Head = static_cast<uint8_t>(tracks > 0 ? tracks - 1 : 0);
  Done(done);
  return done;
}

}  // namespace sim
