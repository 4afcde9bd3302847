// The track reader of a copy-protected disk against the virtual 1050 serving an ATX image at the
// wire's pace, on a virtual clock: every copy of every number found with its data, status and
// place, weak bytes told from a plain CRC error, missing sectors left out, and the bounds.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/Atx.h"
#include "platform/System.h"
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

// Track t as the 1050 formats it: slot k k pitches from the track's start, sector 1 in slot 0
// and each next one Step slots on (a taken slot passed by), the layout 13,414 us later on each
// track than on the one before; sector n of the disk holds Filled(n).
archive::TAtxTrack StandardTrack(uint8_t t, archive::TAtxDensity density = archive::atx_single) {
  const bool enhanced = density == archive::atx_enhanced;
  const bool dd = density == archive::atx_double;
  const int spt = enhanced ? 26 : 18;
  const double pitch = enhanced ? 0.007680 : dd ? 0.010880 : 0.011072;
  const int step = enhanced ? 13 : dd ? 15 : 9;
  archive::TAtxTrack track{t, 0, 0, {}};
  std::vector<bool> taken(spt, false);
  int slot = 0;
  for (int s = 1; s <= spt; ++s) {
    while (taken[slot]) slot = (slot + 1) % spt;
    taken[slot] = true;
    const double angle = std::fmod(slot * pitch + t * 0.013414, kTurn);
    const auto position = static_cast<uint16_t>(angle / kTurn * archive::kAtxTurn);
    const auto seed = static_cast<uint8_t>(t * spt + s);
    track.Sectors.push_back(
        {static_cast<uint8_t>(s), 0, position, Filled(seed, dd ? 256 : 128), {}, {}});
    slot = (slot + step) % spt;
  }
  return track;
}

template <typename Track>
auto Find(Track& track, uint8_t number) -> decltype(&track.Sectors.front()) {
  for (auto& sector : track.Sectors) {
    if (sector.Number == number) return &sector;
  }
  return nullptr;
}

// The distance of two positions round the turn, in units.
int Apart(int a, int b) {
  const int d = ((a - b) % archive::kAtxTurn + archive::kAtxTurn) % archive::kAtxTurn;
  return std::min(d, archive::kAtxTurn - d);
}

// A disk whose track 1 is the track under test (track 0 as formatted), read through the
// program's port and drive from the virtual interface.
class AtxTrack : public ::testing::Test {
 protected:
  transfer::TAtxTrackRead Read(const archive::TAtxTrack& track,
                               const transfer::TAtxTrackOptions& options = {},
                               archive::TAtxDensity density = archive::atx_single,
                               const std::string& keys = "") {
    archive::TAtxImage image;
    image.Density = density;
    image.Tracks = {StandardTrack(0, density), track};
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
    EXPECT_EQ(Drive->Geometry().SectorsPerTrack, image.Geometry().SectorsPerTrack);
    EXPECT_EQ(Drive->Geometry().SectorSize, image.Geometry().SectorSize);
    // The head on the track and the motor up, as after the track before.
    Drive->ReadSector(static_cast<uint16_t>(image.Geometry().SectorsPerTrack + 1));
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
void ExpectTrack(const archive::TAtxTrack& source, const transfer::TAtxTrackRead& read,
                 uint8_t spt = 18) {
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
  ASSERT_EQ(read.Seen.size(), spt);
  for (uint8_t n = 1; n <= spt; ++n) {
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
    {"a second copy in a missing sector's place",
     [](archive::TAtxTrack& t) {
       // Sector 1 again where sector 7 was (a turn's sixth after the first copy), sector 3 a
       // CRC error between them.
       archive::TAtxSector* seven = Find(t, 7);
       *seven = {1, 0, seven->Position, Filled(201), {}, {}};
       Find(t, 3)->Status = archive::kAtxCrcError;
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
       Find(t, 8)->Status = archive::kAtxLostData | archive::kAtxCrcError;
       Find(t, 8)->LongSize = 1;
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

TEST_F(AtxTrack, EnhancedAndDoubleDensityTracks) {
  struct TCase {
    const char* Name;
    archive::TAtxDensity Density;
    const char* Keys;  // a stock 1050 reads no DD: a drive with PERCOM does
    bool Protected;
  };
  const TCase cases[] = {
      {"ED", archive::atx_enhanced, "", false},
      {"ED protected", archive::atx_enhanced, "", true},
      {"DD", archive::atx_double, ",drive=percom", false},
      {"DD protected", archive::atx_double, ",drive=percom", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    archive::TAtxTrack source = StandardTrack(1, c.Density);
    const size_t size = source.Sectors.front().Data.size();
    if (c.Protected) {
      // Sector 2 twice, its second copy a CRC error a third of a turn on; sector 7 weak.
      const uint16_t at = Find(source, 2)->Position;
      source.Sectors.push_back({2,
                                archive::kAtxCrcError,
                                static_cast<uint16_t>((at + 8681) % 26042),
                                Filled(222, size),
                                {},
                                {}});
      Find(source, 7)->Status = archive::kAtxCrcError;
      Find(source, 7)->WeakOffset = 100;
    }
    const transfer::TAtxTrackRead read = Read(source, {}, c.Density, c.Keys);
    ExpectTrack(source, read, static_cast<uint8_t>(c.Density == archive::atx_enhanced ? 26 : 18));
    EXPECT_FALSE(read.TurnsSpent);
    EXPECT_LT(read.FitError, 0.01);
    EXPECT_NEAR(read.Turn, kTurn, kTurn * 0.005);
    EXPECT_EQ(read.Track.Flags & archive::kAtxTrackMfm, archive::kAtxTrackMfm);
  }
}

// A virtual clock that moves on by up to a millisecond each time it is read, as a host's does
// between the USB chip's packets: every answer's time a little late, by a different amount.
class TJitterClock final : public platform::TClockSource {
 public:
  platform::TClockPoint Now() override {
    Time += std::chrono::microseconds(Random() % 1000);
    return Time;
  }
  void SleepUntil(platform::TClockPoint t) override {
    if (t > Time) Time = t;
  }

 private:
  uint32_t Random() {
    State = State * 1103515245 + 12345;
    return State >> 8;
  }
  platform::TClockPoint Time = std::chrono::steady_clock::now();
  uint32_t State = 1;
};

TEST_F(AtxTrack, AnswersLateByDifferentAmountsStillPlaceEveryCopy) {
  for (const TProtection& p : {kProtections[0], kProtections[std::size(kProtections) - 1]}) {
    SCOPED_TRACE(p.Name);
    TJitterClock clock;
    platform::SetClock(&clock);
    archive::TAtxTrack source = StandardTrack(1);
    p.Make(source);
    const transfer::TAtxTrackRead read = Read(source);
    ExpectTrack(source, read);
    EXPECT_GT(read.FitError, 0);
    EXPECT_LT(read.FitError, 0.01);
    EXPECT_NEAR(read.Turn, kTurn, kTurn * 0.005);
    EXPECT_FALSE(read.TurnsSpent);
    platform::SetClock(&Time.Clock);
  }
}

TEST_F(AtxTrack, ADriveTurningAtAnotherSpeed) {
  // The XF551 turns at 300 rpm, 4 % faster than the 1050: its turn is measured first over a
  // turn or two, then the copies placed in it.
  for (const TProtection& p : {kProtections[0], kProtections[std::size(kProtections) - 1]}) {
    SCOPED_TRACE(p.Name);
    archive::TAtxTrack source = StandardTrack(1);
    p.Make(source);
    const transfer::TAtxTrackRead read = Read(source, {}, archive::atx_single, ",drive=xf551");
    ExpectTrack(source, read);
    EXPECT_NEAR(read.Turn, 0.2, 0.2 * 0.001);
    EXPECT_LT(read.FitError, 0.01);
    EXPECT_FALSE(read.TurnsSpent);
  }
}

TEST_F(AtxTrack, TheTurnsBoundKeepsWhatWasFound) {
  // The first pass of a plain SD track takes about 9 turns, the whole track about 40: a bound of
  // 12 keeps the whole first pass and cuts the probes, one of 3 cuts the first pass.
  for (const uint16_t turns : {12, 3}) {
    SCOPED_TRACE(turns);
    const archive::TAtxTrack source = StandardTrack(1);
    transfer::TAtxTrackOptions options;
    options.Turns = turns;
    const transfer::TAtxTrackRead read = Read(source, options);
    EXPECT_TRUE(read.TurnsSpent);
    EXPECT_FALSE(read.Stopped);
    // The bound is looked at before each read: one read past it at most.
    EXPECT_GT(read.Seconds / kTurn, turns - 1);
    EXPECT_LT(read.Seconds / kTurn, turns + 1);
    size_t found = 0;
    for (const transfer::TAtxSectorSeen& seen : read.Seen) {
      EXPECT_EQ(seen.Unread, seen.Copies == 0) << int{seen.Number};
      EXPECT_EQ(seen.Reads == 0, seen.Copies == 0) << int{seen.Number};
      found += seen.Copies;
    }
    if (turns == 12) {
      ExpectTrack(source, read);
    } else {
      EXPECT_GT(found, 2U);
      EXPECT_LT(found, 18U);
      EXPECT_EQ(read.Track.Sectors.size(), found);
      for (const archive::TAtxSector& got : read.Track.Sectors) {
        EXPECT_EQ(got.Data, Filled(static_cast<uint8_t>(18 + got.Number))) << int{got.Number};
      }
    }
  }
}

TEST_F(AtxTrack, AfterExchangeSeesEveryExchangeAndStopsTheTrack) {
  // Sector 2 with a CRC error: its 'E' asks for the status, an exchange of its own (sector 0).
  archive::TAtxTrack source = StandardTrack(1);
  Find(source, 2)->Status = archive::kAtxCrcError;
  std::vector<int> exchanges;
  transfer::TAtxTrackOptions options;
  options.AfterExchange = [&exchanges](uint8_t sector, const sio::TAnswer& answer) {
    exchanges.push_back(sector);
    EXPECT_EQ(answer.Failure, sector == 2 ? sio::fail_error : sio::fail_none) << int{sector};
    return exchanges.size() < 4;
  };
  const transfer::TAtxTrackRead read = Read(source, options);
  EXPECT_EQ(exchanges, (std::vector<int>{1, 2, 0, 3}));
  EXPECT_TRUE(read.Stopped);
  EXPECT_FALSE(read.TurnsSpent);
  EXPECT_EQ(read.Reads, 3);
  // What came before the stop is kept, the read that the stop came after too.
  ASSERT_EQ(read.Track.Sectors.size(), 3U);
  ASSERT_EQ(read.Seen.size(), 18U);
  for (const transfer::TAtxSectorSeen& seen : read.Seen) {
    SCOPED_TRACE(int{seen.Number});
    EXPECT_EQ(seen.Copies, seen.Number <= 3 ? 1 : 0);
    EXPECT_EQ(seen.Unread, seen.Number > 3);
    EXPECT_EQ(seen.Good, seen.Number == 1 || seen.Number == 3);
  }
  EXPECT_EQ(Find(read.Track, 2)->Status, archive::kAtxCrcError);
}

TEST_F(AtxTrack, AReadThatFailsOnTheLinkIsAskedAgain) {
  // Sector 4 of the track (disk sector 22) answered with a broken frame: twice, then read; or on
  // every read, when it is given up after three without being taken for missing.
  struct TCase {
    const char* Keys;
    uint8_t Copies;
    uint16_t Reads;  // of sector 4 at least
  };
  const TCase cases[] = {{",flaky=22:2", 1, 4}, {",bad=22", 0, 3}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Keys);
    archive::TAtxTrack source = StandardTrack(1);
    const transfer::TAtxTrackRead read = Read(source, {}, archive::atx_single, c.Keys);
    ASSERT_EQ(read.Seen.size(), 18U);
    const transfer::TAtxSectorSeen& four = read.Seen[3];
    EXPECT_EQ(four.Copies, c.Copies);
    EXPECT_EQ(four.Unread, c.Copies == 0);
    EXPECT_GE(four.Reads, c.Reads);
    if (c.Copies == 0) {
      EXPECT_EQ(four.Reads, 3);
      std::erase_if(source.Sectors, [](const archive::TAtxSector& s) { return s.Number == 4; });
    }
    ExpectTrack(source, read);
    EXPECT_EQ(read.Failure, sio::fail_none);
  }
}

TEST_F(AtxTrack, ADriveThatFallsSilentEndsTheTrack) {
  // Every sector from the track's fourth on unanswered: three reads in a row, then no more.
  const transfer::TAtxTrackRead read =
      Read(StandardTrack(1), {}, archive::atx_single, ",silent=22-36");
  EXPECT_EQ(read.Failure, sio::fail_no_answer);
  EXPECT_EQ(read.Reads, 6);
  EXPECT_EQ(read.Track.Sectors.size(), 3U);
  EXPECT_FALSE(read.Stopped);
}

}  // namespace
