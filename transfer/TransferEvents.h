#pragma once
// TTransferEvents: what a rescue or a write shows as it goes, for the window's screen and the
// batch console to render each in its own way: the log's lines, the sector map once the disk's
// format is known, each sector's attempt and the bytes it moved, and the end. The picture of
// the finished map is drawn by the renderer too, since it holds the map.
// Trap: the events come between exchanges with the drive, on the thread of the transfer; a
// renderer that processes messages lets the application's handlers run inside it.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "archive/SectorStates.h"
#include "sio/Geometry.h"

namespace transfer {

// What a transfer does with the sector it is at.
enum TPhase : uint8_t { phase_read, phase_write, phase_verify };

// Where one attempt of a transfer stands.
struct TProgress {
  TPhase Phase = phase_read;
  uint8_t Track = 0;
  uint16_t Sector = 0;     // within the track, from 1
  uint16_t N = 0;          // absolute sector number, from 1
  uint16_t Total = 0;      // sectors of the format (reading), or to write or read back
  uint16_t Done = 0;       // sectors finished (read, written, given up) before this one
  uint16_t Bad = 0;        // sectors given up (reading), failed (writing) or different (verify)
  bool Finished = false;   // the last sector is done, or the transfer stopped
  bool HighSpeed = false;  // the attempt is made at a high speed
  uint8_t Pass = 1;        // the pass over the disk (more passes read only the bad sectors)
  uint8_t Passes = 1;      // passes there are at most
  // A resumed reading: the sectors a partial image gave, and of them those passed by already;
  // they take no time, so the time left is of the others alone.
  uint16_t Kept = 0;
  uint16_t KeptDone = 0;
};

class TTransferEvents {
 public:
  virtual ~TTransferEvents() = default;

  // From now on the log scrolls above the rows of the progress and status lines.
  virtual void KeepStatusRows() = 0;
  // Text at the end of the log, then a line end if newLine.
  virtual void Print(const std::string& text, bool newLine) = 0;
  virtual void NewLine() = 0;
  // The format is known: the sector map of this run shows states (replacing the last run's
  // map), and the sector buffer shows sectors of the geometry's size.
  virtual void ShowMap(archive::TSectorStates& states, const sio::TDiskGeometry& geometry) = 0;
  // Before each attempt at a sector: the progress line, the drive sound.
  virtual void Attempt(const TProgress& progress) = 0;
  // Some sector's state changed: the map as it stands now is shown.
  virtual void MapChanged() = 0;
  // Sector n, given up by the first pass, was read good by a later one: the map shows it in a
  // shade of its own (and so does its picture). Its state stays what the states hold.
  virtual void RecoveredLater(uint16_t n) = 0;
  // Sector n is copy protection an ATX image keeps (several copies of its number, or bytes that
  // change from read to read): the map shows it in a colour of its own, whatever its state.
  virtual void CopyProtected(uint16_t n) = 0;
  // The bytes the drive's buffer holds after an exchange, or those being written.
  virtual void SectorBytes(std::span<const uint8_t> bytes) = 0;
  // After the last sector, or when the transfer stops early: the buffer and the map are hidden;
  // the map stays for F3.
  virtual void End(const TProgress& last) = 0;
  // Writes the picture of the finished map to path, with the caption lines under it; false with
  // a reason (or an empty one when there is no map to draw).
  virtual bool WritePicture(const std::string& path, const std::vector<std::string>& caption,
                            std::string& error) = 0;
};

}  // namespace transfer
