#pragma once
// A pseudo-terminal pair for tests of the tty backend, and a disk drive D1 on its master side.
// The program opens SlavePath() as its serial port; the drive reads the master on a thread of
// its own and, with no COMMAND line to watch, takes as a command frame any 5 bytes that arrive
// together after a quiet line, name device 0x31 and carry a matching checksum. It serves status,
// PERCOM and the sectors of an ATR image.
// Trap: the master stays open for the drive's whole life unless Vanish is asked for; once it is
// closed the slave path is gone for good.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A master and the path of its slave; the master is raw and closed by the destructor.
class TPtyPair {
 public:
  TPtyPair();
  ~TPtyPair();
  TPtyPair(const TPtyPair&) = delete;
  TPtyPair& operator=(const TPtyPair&) = delete;

  int Master() const { return MasterFd; }
  const std::string& SlavePath() const { return Slave; }
  // Closes the master: the slave side hangs up and its path disappears.
  void CloseMaster();
  // Writes all bytes to the master.
  void Send(const std::vector<uint8_t>& bytes);
  // What the master received within timeoutMs, up to max bytes.
  std::vector<uint8_t> Receive(size_t max, int timeoutMs);

 private:
  int MasterFd = -1;
  std::string Slave;
};

// An ATR image made by a test: its geometry and its bytes.
struct TTestImage {
  std::string Density;  // "SD", "ED" or "DD"
  uint16_t SectorCount = 0;
  uint16_t SectorSize = 0;
  std::vector<uint8_t> File;  // the whole ATR file
  // Sector n (from 1) as stored: 128 bytes for sectors 1 to 3 of a DD image.
  std::vector<uint8_t> Sector(uint16_t n) const;
  // Byte offset of sector n in File.
  size_t Place(uint16_t n) const;
};
// An image of the density whose every sector holds bytes derived from seed and its number,
// a few left all zero.
TTestImage MakeTestImage(const std::string& density, uint32_t seed);

uint8_t SioChecksum(const uint8_t* bytes, size_t n);

class TPtyDrive {
 public:
  explicit TPtyDrive(TTestImage image);
  ~TPtyDrive();
  TPtyDrive(const TPtyDrive&) = delete;
  TPtyDrive& operator=(const TPtyDrive&) = delete;

  const std::string& SlavePath() const { return Pty.SlavePath(); }
  // From now on, acknowledging a read of sector n closes the master instead of sending the data.
  void VanishAt(uint16_t sector) { VanishSector = sector; }
  bool Vanished() const { return Gone; }
  uint32_t FramesTaken() const { return Frames; }

 private:
  void Run();
  void Answer(const uint8_t* frame);
  void Reply(const std::vector<uint8_t>& bytes);

  TPtyPair Pty;
  TTestImage Image;
  std::atomic<uint16_t> VanishSector{0};
  std::atomic<bool> Gone{false};
  std::atomic<bool> Stopping{false};
  std::atomic<uint32_t> Frames{0};
  std::thread Worker;
};

}  // namespace testsupport
