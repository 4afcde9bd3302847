// The track reader of a copy-protected disk against the virtual 1050 serving an ATX image at the
// wire's pace, on a virtual clock: every copy of every number found with its data, status and
// place, weak bytes told from a plain CRC error, missing sectors left out, and the bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/Atx.h"
#include "sim/VirtualInterface.h"
#include "sio/Atari.h"
#include "sio/Protocol.h"
#include "sio/Tenfifty.h"
#include "tests/support/ProgramFixture.h"
#include "tests/support/TempDir.h"
#include "tests/support/VirtualClock.h"
#include "transfer/AtxTrack.h"

namespace {

using testsupport::Bytes;

constexpr double kTurn = 60.0 / 288;
constexpr int kTolerance = archive::kAtxTurn / 50;  // 2 % of a turn

Bytes Filled(uint8_t seed, size_t size = 128) {
  Bytes data(size);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(seed * 29 + i * 7);
  return data;
}

// Track t as the 1050 formats it in SD: odd sectors 11,072 us apart from the track's start,
// even ones from 99,648 us, the track's layout 13,414 us later than the one before.
archive::TAtxTrack StandardTrack(uint8_t t) {
  archive::TAtxTrack track{t, 0, 0, {}};
  for (uint8_t s = 1; s <= 18; ++s) {
    const int slot = s % 2 == 1 ? (s - 1) / 2 : 9 + s / 2 - 1;
    const double angle = std::fmod(slot * 0.011072 + t * 0.013414, kTurn);
    const auto position = static_cast<uint16_t>(angle / kTurn * archive::kAtxTurn);
    track.Sectors.push_back({s, 0, position, Filled(static_cast<uint8_t>(t * 18 + s)), {}, {}});
  }
  return track;
}

archive::TAtxSector* Find(archive::TAtxTrack& track, uint8_t number) {
  for (archive::TAtxSector& sector : track.Sectors) {
    if (sector.Number == number) return &sector;
  }
  return nullptr;
}

// The distance of two positions round the turn, in units.
int Apart(int a, int b) {
  const int d = ((a - b) % archive::kAtxTurn + archive::kAtxTurn) % archive::kAtxTurn;
  return std::min(d, archive::kAtxTurn - d);
}

// An SD disk whose track 1 is the track under test (track 0 plain), read through the program's
// port and drive from the virtual interface.
class AtxTrack : public ::testing::Test {
 protected:
  transfer::TAtxTrackRead Read(const archive::TAtxTrack& track,
                               const transfer::TAtxTrackOptions& options = {},
                               const std::string& keys = "") {
    archive::TAtxImage image;
    image.Tracks = {StandardTrack(0), track};
    testsupport::WriteBytes(Dir / "disk.atx", archive::WriteAtx(image));
    std::string error;
    Interface =
        sim::CreateVirtualInterface("pace=wire,image=" + (Dir / "disk.atx").string() + keys, error);
    EXPECT_NE(Interface, nullptr) << error;
    if (Interface == nullptr) return {};
    Port =
        std::make_unique<sio::TAtari>(*Interface, sio::TCommandWiring{}, [](const std::string&) {});
    EXPECT_TRUE(Port->Open());
    EXPECT_TRUE(Port->SetPokeyDivisor(sio::kStandardDivisor));
    Drive = std::make_unique<sio::TTenfifty>(*Port, sio::kDeviceD1);
    EXPECT_TRUE(Drive->GetStatus());
    Drive->GetPercom();
    // The head on the track and the motor up, as after the track before.
    Drive->ReadSector(19);
    const double before = Time.Clock.Elapsed();
    transfer::TAtxTrackRead read = ReadAtxTrack(*Drive, image.Geometry(), 1, options);
    Virtual = Time.Clock.Elapsed() - before;
    return read;
  }

  testsupport::TTempDir Dir{"pelmo-atxtrack"};
  testsupport::TVirtualClockScope Time;
  std::unique_ptr<sim::TVirtualInterface> Interface;
  std::unique_ptr<sio::TAtari> Port;
  std::unique_ptr<sio::TTenfifty> Drive;
  double Virtual = 0;  // seconds the read took on the virtual clock
};

// Every copy of the source read back with its data, status and weak offset, at its place once
// the one offset of the track is taken off; numbers nowhere on the track missing from the list.
void ExpectTrack(const archive::TAtxTrack& source, const transfer::TAtxTrackRead& read) {
  ASSERT_EQ(read.Track.Sectors.size(), source.Sectors.size());
  ASSERT_FALSE(source.Sectors.empty());
  const archive::TAtxSector& first = source.Sectors.front();
  int offset = -1;
  for (const archive::TAtxSector& got : read.Track.Sectors) {
    if (got.Number == first.Number && got.Data == first.Data && got.Status == first.Status) {
      offset = got.Position - first.Position;
    }
  }
  ASSERT_GE(offset, -archive::kAtxTurn) << "the first copy is not among those read";
  for (const archive::TAtxSector& want : source.Sectors) {
    SCOPED_TRACE(testing::Message() << "sector " << int{want.Number} << " at " << want.Position);
    const archive::TAtxSector* got = nullptr;
    for (const archive::TAtxSector& candidate : read.Track.Sectors) {
      if (candidate.Number != want.Number) continue;
      if (got == nullptr || Apart(candidate.Position - offset, want.Position) <
                                Apart(got->Position - offset, want.Position)) {
        got = &candidate;
      }
    }
    ASSERT_NE(got, nullptr);
    EXPECT_LE(Apart(got->Position - offset, want.Position), kTolerance);
    EXPECT_EQ(got->Status, want.Status);
    EXPECT_EQ(got->WeakOffset, want.WeakOffset);
    const size_t kept = want.WeakOffset.value_or(want.Data.size());
    ASSERT_EQ(got->Data.size(), want.Data.size());
    EXPECT_TRUE(std::equal(want.Data.begin(), want.Data.begin() + kept, got->Data.begin()));
  }
  for (size_t i = 1; i < read.Track.Sectors.size(); ++i) {
    EXPECT_LE(read.Track.Sectors[i - 1].Position, read.Track.Sectors[i].Position);
  }
  ASSERT_EQ(read.Seen.size(), 18U);
  for (uint8_t n = 1; n <= 18; ++n) {
    size_t copies = 0;
    bool good = false;
    for (const archive::TAtxSector& want : source.Sectors) {
      if (want.Number != n) continue;
      ++copies;
      good = good || want.Status == 0;
    }
    const transfer::TAtxSectorSeen& seen = read.Seen[n - 1];
    EXPECT_EQ(seen.Number, n);
    EXPECT_EQ(seen.Copies, copies) << int{n};
    EXPECT_EQ(seen.Good, good) << int{n};
    EXPECT_GE(seen.Reads, 1) << int{n};
  }
}

struct TProtection {
  const char* Name;
  void (*Make)(archive::TAtxTrack& track);
};

const TProtection kProtections[] = {
    {"plain", [](archive::TAtxTrack&) {}},
    {"a CRC error", [](archive::TAtxTrack& t) { Find(t, 5)->Status = archive::kAtxCrcError; }},
    {"a missing sector",
     [](archive::TAtxTrack& t) {
       std::erase_if(t.Sectors, [](auto& s) { return s.Number == 6; });
     }},
    {"two copies",
     [](archive::TAtxTrack& t) {
       // A second sector 3 where sector 12 was, with a CRC error of its own.
       archive::TAtxSector* twelve = Find(t, 12);
       *twelve = {3, archive::kAtxCrcError, twelve->Position, Filled(203), {}, {}};
       t.Sectors.push_back({12, 0, 20000, Filled(212), {}, {}});
     }},
    {"three copies",
     [](archive::TAtxTrack& t) {
       // Sector 9 three times: in its own place, half a turn on and one sector's pitch after.
       const uint16_t at = Find(t, 9)->Position;
       t.Sectors.push_back({9, 0, static_cast<uint16_t>((at + 13021) % 26042), Filled(91), {}, {}});
       t.Sectors.push_back({9,
                            archive::kAtxDeleted,
                            static_cast<uint16_t>((at + 1384) % 26042),
                            Filled(92),
                            {},
                            {}});
     }},
    {"a weak sector",
     [](archive::TAtxTrack& t) {
       archive::TAtxSector* four = Find(t, 4);
       four->Status = archive::kAtxCrcError;
       four->WeakOffset = 70;
     }},
    {"a skewed layout",
     [](archive::TAtxTrack& t) {
       // The sectors bunched in the first half of the turn, 700 units apart in number order.
       for (archive::TAtxSector& s : t.Sectors) s.Position = static_cast<uint16_t>(s.Number * 700);
     }},
    {"every kind at once",
     [](archive::TAtxTrack& t) {
       Find(t, 5)->Status = archive::kAtxCrcError;
       Find(t, 4)->Status = archive::kAtxCrcError;
       Find(t, 4)->WeakOffset = 12;
       std::erase_if(t.Sectors, [](auto& s) { return s.Number == 6; });
       archive::TAtxSector* twelve = Find(t, 12);
       *twelve = {3, 0, twelve->Position, Filled(203), {}, {}};
       t.Sectors.push_back({12, 0, 20000, Filled(212), {}, {}});
     }},
};

TEST_F(AtxTrack, EveryCopyWithItsDataStatusAndPlace) {
  for (const TProtection& p : kProtections) {
    SCOPED_TRACE(p.Name);
    archive::TAtxTrack source = StandardTrack(1);
    p.Make(source);
    const transfer::TAtxTrackRead read = Read(source);
    ExpectTrack(source, read);
    EXPECT_FALSE(read.TurnsSpent);
    EXPECT_FALSE(read.Stopped);
    EXPECT_EQ(read.Failure, sio::fail_none);
    EXPECT_LT(read.FitError, 0.01);
    EXPECT_NEAR(read.Turn, kTurn, kTurn * 0.005);
    EXPECT_GT(read.Reads, 18);
    EXPECT_NEAR(read.Seconds, Virtual, 0.01);
  }
}

}  // namespace
