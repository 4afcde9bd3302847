// The virtual 1050 with a disk of an ATX file, asked directly on its own clock: which copy of a
// duplicated sector a read gets for where the disk is, the statuses the file records, weak
// bytes, sectors missing, and what the interface's options allow with such a disk.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "archive/Atx.h"
#include "sim/VirtualDrive.h"
#include "sim/VirtualInterface.h"
#include "tests/support/RescueFixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr double kTurn = 60.0 / 288;
constexpr double kSdSector = 0.00992;  // an FM sector under the head, its header to its CRC
// From the frame's release to the drive's work: its 'A' after the acknowledge delay.
const double kToWork = sim::k1050Timings.Ack + 10.0 / sim::TVirtualDrive::kBitRate;

Bytes Filled(uint8_t seed) {
  Bytes data(128);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(seed * 29 + i);
  return data;
}

double Angle(uint16_t position) { return position * kTurn / archive::kAtxTurn; }

// Track 0 plain (every sector once, 1,400 units apart); track 1 protected: sector 1 (disk
// sector 19) three times, the middle copy with a CRC error; sector 2 weak from byte 40; sector
// 3 a header without data; sector 4 with a deleted mark; sector 5 long; sector 6 nowhere.
archive::TAtxImage ProtectedDisk() {
  archive::TAtxImage image;
  archive::TAtxTrack plain{0, 0, 0, {}};
  for (uint8_t n = 1; n <= 18; ++n) {
    plain.Sectors.push_back({n, 0, static_cast<uint16_t>(n * 1400), Filled(n), {}, {}});
  }
  archive::TAtxTrack odd{1, 0, 0, {}};
  odd.Sectors = {
      {1, 0, 1000, Filled(101), {}, {}},
      {1, archive::kAtxCrcError, 9000, Filled(102), {}, {}},
      {1, 0, 18000, Filled(103), {}, {}},
      {2, archive::kAtxCrcError, 3000, Filled(104), uint16_t{40}, {}},
      {3, archive::kAtxMissing, 5000, {}, {}, {}},
      {4, archive::kAtxDeleted, 7000, Filled(106), {}, {}},
      {5, archive::kAtxLostData | archive::kAtxCrcError, 12000, Filled(99), {}, uint8_t{1}},
  };
  for (uint8_t n = 7; n <= 18; ++n) {
    odd.Sectors.push_back({n, 0, static_cast<uint16_t>(n * 1400), Filled(n + 100), {}, {}});
  }
  image.Tracks = {plain, odd};
  return image;
}

Bytes Frame(uint8_t command, uint16_t aux) {
  Bytes frame = {0x31, command, static_cast<uint8_t>(aux & 0xFF), static_cast<uint8_t>(aux >> 8)};
  frame.push_back(sim::Checksum(frame));
  return frame;
}

// A paced 1050 with the disk, and the answers to reads asked for at chosen times.
class AtxDrive : public ::testing::Test {
 protected:
  AtxDrive() : Drive(sim::drive_1050, Disk(), {}) { Drive.SetPaced(true); }

  static sim::TDiskImage Disk() {
    sim::TDiskImage image;
    std::string error;
    EXPECT_TRUE(sim::TDiskImage::Parse(archive::WriteAtx(ProtectedDisk()), image, error)) << error;
    return image;
  }

  struct TRead {
    uint8_t Completion = 0;
    Bytes Data;
    double Delay = 0;  // from the drive's 'A' to its completion
    uint8_t Controller = 0;
  };
  // A read of sector n whose work begins at start.
  TRead Read(uint16_t n, double start) {
    const sim::TAnswer answer = Drive.Answer(Frame('R', n), start - kToWork);
    TRead read;
    EXPECT_EQ(answer.Parts.size(), 2U);
    if (answer.Parts.size() != 2) return read;
    const Bytes& rest = answer.Parts[1].Bytes;
    EXPECT_EQ(rest.size(), 130U);
    read.Completion = rest.at(0);
    read.Data.assign(rest.begin() + 1, rest.end() - 1);
    EXPECT_EQ(sim::Checksum(read.Data), rest.back());
    read.Delay = answer.Parts[1].Delay;
    read.Controller = Status(start + read.Delay + 0.1)[1];
    return read;
  }
  Bytes Status(double t) {
    const sim::TAnswer answer = Drive.Answer(Frame('S', 0), t);
    const Bytes& rest = answer.Parts.at(1).Bytes;
    return Bytes(rest.begin() + 1, rest.end() - 1);
  }

  sim::TVirtualDrive Drive;
};

TEST_F(AtxDrive, ADuplicateIsTheCopyThatComesUnderTheHeadFirst) {
  // The motor up and the head on track 1 first.
  Read(19, 0);
  struct TCase {
    double Before;  // the work begins this long before the copy's header comes round
    uint16_t Position;
    uint8_t Completion;
    uint8_t Seed;
    uint8_t Controller;
  };
  const TCase cases[] = {
      {0.001, 1000, 'C', 101, 0xFF},
      {0.001, 9000, 'E', 102, 0xF7},
      {0.020, 18000, 'C', 103, 0xFF},
      // Just past the first copy: the second comes next.
      {Angle(9000) - Angle(1000) - 0.0001, 9000, 'E', 102, 0xF7},
  };
  double turn = 10;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Position);
    const double start = turn * kTurn + Angle(c.Position) - c.Before;
    const TRead read = Read(19, start);
    EXPECT_EQ(read.Completion, c.Completion);
    EXPECT_EQ(read.Data, Filled(c.Seed));
    EXPECT_NEAR(read.Delay, c.Before + kSdSector, 1e-9);
    EXPECT_EQ(read.Controller, c.Controller);
    turn += 3;
  }
}

TEST_F(AtxDrive, StatusesMissingSectorsAndWeakBytesAsTheFileHasThem) {
  Read(19, 0);
  const double later = 10 * kTurn;
  // A header without data and a number not on the track: record not found after the drive's
  // 15 turns of retries; the frame holds what the buffer held (the last sector read).
  const TRead last = Read(25, later);
  EXPECT_EQ(last.Data, Filled(107));
  double start = later + 1;
  for (const uint16_t n : {21, 24}) {
    SCOPED_TRACE(n);
    const TRead read = Read(n, start += 4);
    EXPECT_EQ(read.Completion, 'E');
    EXPECT_EQ(read.Controller, 0xEF);
    EXPECT_EQ(read.Data, last.Data);
    EXPECT_NEAR(read.Delay, 15 * kTurn, 1e-9);
  }
  // A deleted mark and a long sector: 'E', the bytes read, the controller's bits inverted.
  EXPECT_EQ(Read(22, start += 4).Controller, 0xDF);
  const TRead longSector = Read(23, start += 1);
  EXPECT_EQ(longSector.Completion, 'E');
  EXPECT_EQ(longSector.Controller, 0xF3);
  EXPECT_EQ(longSector.Data, Filled(99));
  // Weak from byte 40: the first 40 bytes always as recorded, the rest new on every read.
  std::vector<Bytes> weak;
  for (int i = 0; i < 4; ++i) {
    const TRead read = Read(20, start += 1);
    EXPECT_EQ(read.Completion, 'E');
    EXPECT_EQ(read.Controller, 0xF7);
    EXPECT_TRUE(std::equal(read.Data.begin(), read.Data.begin() + 40, Filled(104).begin()));
    if (!weak.empty()) {
      EXPECT_NE(read.Data, weak.back());
    }
    weak.push_back(read.Data);
  }
  EXPECT_NE(weak.front(), Filled(104));
  // A track the file does not hold: nothing on it to find.
  EXPECT_EQ(Read(40, start += 1).Controller, 0xEF);
}

TEST_F(AtxDrive, ThePlainViewAndWrites) {
  // As an ATR holds it: each sector's first good copy, zeros where none has data.
  const sim::TDiskImage& disk = Drive.Image();
  EXPECT_EQ(disk.SectorCount(), 720);
  const std::span<const uint8_t> first = disk.Sector(19);
  EXPECT_EQ(Bytes(first.begin(), first.end()), Filled(101));
  const std::span<const uint8_t> none = disk.Sector(21);
  EXPECT_EQ(Bytes(none.begin(), none.end()), Bytes(128, 0));
  // Its disk has no write-enable notch: the status says so and a write is refused.
  EXPECT_EQ(Status(0)[0] & 0x08, 0x08);
  const sim::TAnswer write = Drive.Answer(Frame('W', 5), 1);
  EXPECT_EQ(write.DataBytes, 129U);
  Bytes data(128, 0x55);
  data.push_back(sim::Checksum(data));
  const sim::TAnswer taken = Drive.AnswerData(data, 2);
  ASSERT_EQ(taken.Parts.size(), 2U);
  EXPECT_EQ(taken.Parts[1].Bytes.at(0), 'E');
  EXPECT_FALSE(Drive.Changed());
}

TEST(AtxOptions, AnAtxDiskNeedsADriveThatTurnsItAtTheWiresPace) {
  const std::string path = testing::TempDir() + "sim_atx_" + std::to_string(getpid()) + ".atx";
  const Bytes file = archive::WriteAtx(ProtectedDisk());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  struct TCase {
    std::string Keys;
    const char* Message;  // empty: taken
  };
  const TCase cases[] = {
      {"image=" + path, ""},
      {"drive=percom,image=" + path, ""},
      {"pace=fast,image=" + path, "only at pace=wire"},
      {"speed=ultra:10,image=" + path, "a drive that turns it"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Keys);
    std::string error;
    const auto vi = sim::CreateVirtualInterface(c.Keys, error);
    if (std::string(c.Message).empty()) {
      EXPECT_NE(vi, nullptr) << error;
    } else {
      EXPECT_EQ(vi, nullptr);
      EXPECT_NE(error.find(c.Message), std::string::npos) << error;
      EXPECT_NE(error.find("is an ATX disk"), std::string::npos) << error;
    }
  }
  // A broken file is named with the reader's reason.
  std::ofstream(path, std::ios::binary) << "AT8X";
  std::string error;
  EXPECT_EQ(sim::CreateVirtualInterface("image=" + path, error), nullptr);
  EXPECT_NE(error.find("less than the 48-byte ATX header"), std::string::npos) << error;
  std::remove(path.c_str());
}

// Every track of an SD disk as the 1050 formats it (odd sectors 11,072 us apart from the
// track's start, even ones from 99,648 us, each track 13,414 us later than the one before),
// sector n holding Filled(n); then track 1 as ProtectedDisk has it.
archive::TAtxImage FormattedDisk() {
  archive::TAtxImage image;
  for (uint8_t t = 0; t < 40; ++t) {
    archive::TAtxTrack track{t, 0, 0, {}};
    for (uint8_t s = 1; s <= 18; ++s) {
      const int slot = s % 2 == 1 ? (s - 1) / 2 : 9 + s / 2 - 1;
      const double start = slot * 0.011072;
      const double angle = std::fmod(start + t * 0.013414, kTurn);
      const auto position = static_cast<uint16_t>(angle / kTurn * archive::kAtxTurn);
      track.Sectors.push_back({s, 0, position, Filled(static_cast<uint8_t>(t * 18 + s)), {}, {}});
    }
    image.Tracks.push_back(track);
  }
  image.Tracks[1] = ProtectedDisk().Tracks[1];
  return image;
}

using AtxRescue = testsupport::TRescueFixture;

// The program's rescue to ATR through the real link, on the virtual clock: every plain sector
// byte for byte; the sectors that no copy of reads clean bad (a CRC error with the bytes the
// drive read, the others zero); the duplicate good, as one of its clean copies.
TEST_F(AtxRescue, AnAtxDiskReadsIntoAnAtrThroughTheLink) {
  testsupport::TTestImage source;
  source.File = archive::WriteAtx(FormattedDisk());
  const transfer::TRescueResult result = Rescue(source, "pace=wire");
  EXPECT_EQ(result.Outcome, transfer::rescue_completed);
  const Bytes image = Image();
  ASSERT_EQ(image.size(), 16U + 720 * 128);
  const auto sector = [&image](uint16_t n) {
    return Bytes(image.begin() + 16 + (n - 1) * 128, image.begin() + 16 + n * 128);
  };
  for (uint16_t n = 1; n <= 720; ++n) {
    if (n >= 19 && n <= 24) continue;
    EXPECT_EQ(sector(n), Filled(static_cast<uint8_t>(n >= 19 && n < 37 ? n - 18 + 100 : n))) << n;
  }
  ASSERT_NE(States, nullptr);
  for (const uint16_t n : {20, 21, 22, 23, 24}) {
    EXPECT_EQ(States->Get(n), archive::sect_bad_status) << n;
  }
  EXPECT_EQ(sector(21), Bytes(128, 0));
  EXPECT_EQ(sector(24), Bytes(128, 0));
  // A weak sector's CRC error keeps the bytes the drive sent most often: true up to the weak
  // part. A long sector's error is more than a CRC error: nothing of it kept.
  const Bytes weak = sector(20);
  const Bytes truth = Filled(104);
  EXPECT_TRUE(std::equal(weak.begin(), weak.begin() + 40, truth.begin()));
  EXPECT_EQ(sector(23), Bytes(128, 0));
  EXPECT_EQ(result.BadSectors, 5);
  EXPECT_EQ(result.BytesKept, 1);
  EXPECT_EQ(States->Get(19), archive::sect_ok_status);
  const Bytes duplicate = sector(19);
  EXPECT_TRUE(duplicate == Filled(101) || duplicate == Filled(103));
}

}  // namespace
