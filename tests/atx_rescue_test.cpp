// Protected disks rescued in-process at the wire's pace, on the virtual clock: to ATX, every copy
// of every sector back with its data and status, the weak bytes' offset and the places on the
// track; a plain disk with one copy of each and no flags; the same protected disk rescued to ATR
// naming what an ATX would keep; a stopped reading keeping whole tracks for its resume.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "archive/Atx.h"
#include "tests/support/RescueFixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::TTestImage;

constexpr uint16_t kPitch = 1300;  // 20 slots a turn: room for two copies more than 18

Bytes Filled(unsigned seed) {
  Bytes data(128);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(seed * 37 + i * 5 + 1);
  return data;
}

archive::TAtxSector Copy(uint8_t n, unsigned seed, unsigned slot, uint16_t start = 300) {
  return {n,  0, static_cast<uint16_t>((start + slot * kPitch) % archive::kAtxTurn), Filled(seed),
          {}, {}};
}

// Sector n in slot n - 1, as an ordinary format lays them (every track a little further round).
archive::TAtxTrack PlainTrack(uint8_t track) {
  archive::TAtxTrack plain{track, 0, 0, {}};
  for (uint8_t n = 1; n <= 18; ++n) {
    plain.Sectors.push_back(
        Copy(n, track * 18U + n, n - 1U, static_cast<uint16_t>(300 + track * 700)));
  }
  return plain;
}

// Track 1: sector 1 twice (its second copy with a CRC error), sector 2 weak from byte 40,
// sector 3 a CRC error, sector 4 nowhere. Track 2: sector 5 three times. Track 3: a skewed
// layout, every sector somewhere else than in order and the gaps uneven.
archive::TAtxImage ProtectedDisk() {
  archive::TAtxImage image;
  for (uint8_t t = 0; t < 40; ++t) image.Tracks.push_back(PlainTrack(t));
  archive::TAtxTrack& one = image.Tracks[1];
  one.Sectors.erase(one.Sectors.begin() + 3);  // sector 4 missing
  archive::TAtxSector second = Copy(1, 900, 18);
  second.Status = archive::kAtxCrcError;
  one.Sectors.push_back(second);
  one.Sectors[1].Status = archive::kAtxCrcError;
  one.Sectors[1].WeakOffset = 40;
  one.Sectors[2].Status = archive::kAtxCrcError;
  archive::TAtxTrack& two = image.Tracks[2];
  two.Sectors.push_back(Copy(5, 901, 18));
  two.Sectors.push_back(Copy(5, 902, 19));
  archive::TAtxTrack& three = image.Tracks[3];
  const unsigned order[18] = {0, 9, 1, 10, 2, 11, 3, 12, 4, 13, 5, 14, 6, 15, 7, 16, 8, 17};
  for (uint8_t n = 1; n <= 18; ++n) {
    three.Sectors[n - 1].Position = static_cast<uint16_t>(100 + order[n - 1] * 1390 + (n % 3) * 60);
  }
  return image;
}

TTestImage AtxFile(const archive::TAtxImage& image) {
  TTestImage file;
  file.Density = "SD";
  file.SectorCount = 720;
  file.SectorSize = 128;
  file.File = archive::WriteAtx(image);
  return file;
}

// The circular distance of two positions, in the format's units.
int Apart(int a, int b) {
  const int d = ((a - b) % archive::kAtxTurn + archive::kAtxTurn) % archive::kAtxTurn;
  return std::min(d, archive::kAtxTurn - d);
}

// Every copy of the source's track is back with its number, status, weak offset and bytes (the
// bytes before the weak offset), nothing else is there, and the places agree within tolerance
// (2 % of a turn) once the whole track is turned by one offset (the index is not seen by the
// drive).
void ExpectSameTrack(const archive::TAtxTrack& source, const archive::TAtxTrack& read,
                     int tolerance = archive::kAtxTurn / 50) {
  SCOPED_TRACE("track " + std::to_string(source.Number));
  ASSERT_EQ(read.Sectors.size(), source.Sectors.size());
  int offset = -1;
  for (const archive::TAtxSector& copy : source.Sectors) {
    const size_t compared = copy.WeakOffset.value_or(128);
    const auto same = std::find_if(read.Sectors.begin(), read.Sectors.end(), [&](const auto& r) {
      return r.Number == copy.Number && r.Data.size() == 128 &&
             std::equal(copy.Data.begin(), copy.Data.begin() + compared, r.Data.begin());
    });
    ASSERT_NE(same, read.Sectors.end()) << "sector " << int(copy.Number);
    EXPECT_EQ(same->Status, copy.Status) << "sector " << int(copy.Number);
    EXPECT_EQ(same->WeakOffset, copy.WeakOffset) << "sector " << int(copy.Number);
    if (offset < 0)
      offset = (same->Position - copy.Position + archive::kAtxTurn) % archive::kAtxTurn;
    EXPECT_LE(Apart(same->Position, copy.Position + offset), tolerance)
        << "sector " << int(copy.Number);
  }
}

class AtxRescue : public testsupport::TRescueFixture {
 protected:
  AtxRescue() {
    OutName = "disk.atx";
    Options.Picture = false;
  }

  archive::TAtxImage Written(const std::string& name = "disk.atx") const {
    archive::TAtxImage image;
    std::string error;
    EXPECT_TRUE(archive::ReadAtx(testsupport::ReadBytes(Dir / name), image, error)) << error;
    return image;
  }

  std::string Said() const {
    std::string text;
    for (const std::string& line : View->Lines) text += line + "\n";
    return text;
  }
};

TEST_F(AtxRescue, EveryCopyStatusWeakOffsetAndPlaceOfAProtectedDiskComesBack) {
  const archive::TAtxImage source = ProtectedDisk();
  const transfer::TRescueResult result = Rescue(AtxFile(source), "pace=wire");
  ASSERT_EQ(result.Outcome, transfer::rescue_completed) << Said();
  const archive::TAtxImage read = Written();
  ASSERT_EQ(read.Tracks.size(), 40U);
  EXPECT_EQ(read.Density, archive::atx_single);
  for (uint8_t t = 0; t < 40; ++t) ExpectSameTrack(source.Tracks[t], read.Tracks[t]);
  // As an ATR holds it: the first clean copy of sector 19; 20 and 21 bad with their bytes, 22
  // bad without; the counts and the map agree.
  EXPECT_EQ(result.BadSectors, 3);
  EXPECT_EQ(result.ProtectedTracks, 2);
  // The map shows apart what an ATR loses: the duplicated numbers and the weak sector.
  EXPECT_EQ(View->Protected, (std::vector<uint16_t>{19, 20, 41}));
  EXPECT_LT(result.WorstFit, 0.01);
  for (const auto& [n, state] :
       std::vector<std::pair<uint16_t, archive::sectStatus>>{{19, archive::sect_ok_status},
                                                             {20, archive::sect_bad_status},
                                                             {21, archive::sect_bad_status},
                                                             {22, archive::sect_bad_status},
                                                             {23, archive::sect_ok_status},
                                                             {41, archive::sect_ok_status}}) {
    EXPECT_EQ(States->Get(n), state) << n;
  }
  const std::string said = Said();
  EXPECT_NE(said.find("ATX image " + (Dir / "disk.atx").string() + " written."), std::string::npos)
      << said;
  EXPECT_NE(said.find("40 tracks, 2 with copy protection; sectors placed within"),
            std::string::npos);
  // The report's track lines say what each track holds and what reading it took.
  const Bytes report = testsupport::ReadBytes(Dir / "disk.txt");
  std::string text(report.begin(), report.end());
  // A long track line is folded: read it whole.
  for (size_t fold = 0; (fold = text.find("\n    ", fold)) != std::string::npos;) {
    text.replace(fold, 5, " ");
  }
  for (const char* part :
       {"Tracks (ATX):\ntrack 0: 18 headers,", "track 1: 18 headers,", "sector 1 2 copies",
        "sector 2 weak from byte 40", "sector 3 CRC error", "sector 4 missing",
        "track 2: 20 headers,", "sector 5 3 copies", " turns of 208."}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
}

TEST_F(AtxRescue, APlainDiskGivesOneCopyOfEachSectorAndNoFlags) {
  archive::TAtxImage source;
  for (uint8_t t = 0; t < 40; ++t) source.Tracks.push_back(PlainTrack(t));
  const transfer::TRescueResult result = Rescue(AtxFile(source), "pace=wire");
  ASSERT_EQ(result.Outcome, transfer::rescue_completed) << Said();
  EXPECT_EQ(result.BadSectors, 0);
  EXPECT_EQ(result.ProtectedTracks, 0);
  const archive::TAtxImage read = Written();
  ASSERT_EQ(read.Tracks.size(), 40U);
  for (uint8_t t = 0; t < 40; ++t) {
    ExpectSameTrack(source.Tracks[t], read.Tracks[t]);
    for (const archive::TAtxSector& copy : read.Tracks[t].Sectors) {
      EXPECT_EQ(copy.Status, 0);
      EXPECT_FALSE(copy.WeakOffset);
    }
  }
  EXPECT_EQ(States->Count(archive::sect_ok_status), 720);
}

TEST_F(AtxRescue, TheSameDiskReadIntoAnAtrNamesWhatAnAtxWouldKeep) {
  OutName = "disk.atr";
  const transfer::TRescueResult result = Rescue(AtxFile(ProtectedDisk()), "pace=wire");
  ASSERT_EQ(result.Outcome, transfer::rescue_completed) << Said();
  // Sector 19 too when every read met its copy with the CRC error: where the disk was decides.
  std::vector<uint16_t> protectedOnes = result.Protected;
  std::erase(protectedOnes, uint16_t{19});
  EXPECT_EQ(protectedOnes, (std::vector<uint16_t>{20, 21, 22}));
  const std::string said = Said();
  for (const char* part : {"Copy protection? Sectors ",
                           "20 (weak), 21 (CRC error), 22 (missing): "
                           "an ATX image would keep them (pelmo rescue --out disk.atx)."}) {
    EXPECT_NE(said.find(part), std::string::npos) << part << "\n" << said;
  }
}

TEST_F(AtxRescue, AStoppedReadingKeepsWholeTracksAndTheResumeReadsTheRest) {
  const archive::TAtxImage source = ProtectedDisk();
  // Stopped in the middle of track 3: tracks 0 to 2 are whole.
  StopAsked = [this] {
    return std::any_of(View->AttemptTimes.begin(), View->AttemptTimes.end(),
                       [](const auto& attempt) { return attempt.first >= 3 * 18 + 5; });
  };
  const transfer::TRescueResult stopped = Rescue(AtxFile(source), "pace=wire");
  ASSERT_EQ(stopped.Outcome, transfer::rescue_interrupted) << Said();
  const archive::TAtxImage partial = Written("disk.partial.atx");
  ASSERT_EQ(partial.Tracks.size(), 3U);
  for (uint8_t t = 0; t < 3; ++t) ExpectSameTrack(source.Tracks[t], partial.Tracks[t]);

  StopAsked = nullptr;
  Options.Resume = true;
  const transfer::TRescueResult resumed = Rescue(AtxFile(source), "pace=wire");
  ASSERT_EQ(resumed.Outcome, transfer::rescue_completed) << Said();
  EXPECT_TRUE(resumed.Resumed);
  EXPECT_EQ(resumed.BadSectors, 3);
  EXPECT_EQ(resumed.ProtectedTracks, 2);
  EXPECT_EQ(View->Protected, (std::vector<uint16_t>{19, 20, 41}));
  const archive::TAtxImage whole = Written();
  ASSERT_EQ(whole.Tracks.size(), 40U);
  // The partial's tracks as they were, byte for byte; the rest read now.
  for (uint8_t t = 0; t < 3; ++t) EXPECT_EQ(whole.Tracks[t], partial.Tracks[t]);
  for (uint8_t t = 3; t < 40; ++t) ExpectSameTrack(source.Tracks[t], whole.Tracks[t]);
  EXPECT_FALSE(std::filesystem::exists(Dir / "disk.partial.atx"));
}

}  // namespace

namespace {

using testsupport::Program;

// The real program, batch and window, on the first three tracks of the protected disk (the
// geometry forced, so that the wire's real time stays short).
class AtxProgram : public Program {
 protected:
  void SetUp() override {
    Program::SetUp();
    Source = ProtectedDisk();
    testsupport::WriteBytes(File("protected.atx"), archive::WriteAtx(Source));
  }

  std::string Drive() const { return "virtual:pace=wire,image=" + File("protected.atx").string(); }

  void ExpectThreeTracks(const std::string& name) const {
    archive::TAtxImage image;
    std::string error;
    ASSERT_TRUE(archive::ReadAtx(testsupport::ReadBytes(File(name)), image, error)) << error;
    ASSERT_EQ(image.Tracks.size(), 3U);
    // On the real clock of a busy machine an answer may be taken in several milliseconds late:
    // the places' 2 % is the in-process runs' (the drive's own clock); here a place is checked
    // to be the copy's, a tenth of a turn.
    for (uint8_t t = 0; t < 3; ++t) {
      ExpectSameTrack(Source.Tracks[t], image.Tracks[t], archive::kAtxTurn / 10);
    }
  }

  archive::TAtxImage Source;
};

TEST_F(AtxProgram, TheBatchCommandWritesAnAtxImage) {
  const testsupport::TRun run = Batch(Drive(), {"--out", "disk.atx", "--geometry", "3/18/128",
                                                "--atx-turns", "80", "--retries", "2"});
  // The protected sectors stay bad in the counts: status 1, as for any bad sector.
  EXPECT_EQ(run.Status, 1) << run.Err;
  ExpectThreeTracks("disk.atx");
  EXPECT_NE(run.Err.find("ATX image " + File("disk.atx").string() + " written."), std::string::npos)
      << run.Err;
  EXPECT_NE(run.Err.find("track 1: 18 headers,"), std::string::npos) << run.Err;
  EXPECT_NE(run.Err.find("An ATX image's tracks are read once each: --retries does not apply."),
            std::string::npos);
  const std::string report = testsupport::ReadText(File("disk.txt"));
  EXPECT_NE(report.find("track 2: 20 headers,"), std::string::npos) << report;
}

TEST_F(AtxProgram, TheWindowWritesAnAtxImageForANameEndingInAtx) {
  std::ofstream(File("settings.ini")) << "[Rescue]\nGeometry=3/18/128\n";
  const testsupport::TRun run =
      Headless(Drive(), {"--save-as", "disk.atx", "--config", "settings.ini"}, "1\r");
  EXPECT_EQ(run.Status, 0) << run.Err;
  ExpectThreeTracks("disk.atx");
}

TEST_F(AtxProgram, TurnsOutsideTheirRangeAreAUsageError) {
  for (const char* turns : {"4", "1001", "x"}) {
    const testsupport::TRun run = Batch(Drive(), {"--out", "disk.atx", "--atx-turns", turns});
    EXPECT_EQ(run.Status, 2) << turns;
    EXPECT_NE(run.Err.find("for --atx-turns (5 to 1000 turns of the disk a track)"),
              std::string::npos)
        << run.Err;
    EXPECT_FALSE(std::filesystem::exists(File("disk.atx")));
  }
}

}  // namespace
