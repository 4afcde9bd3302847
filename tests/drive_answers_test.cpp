// The batch rescue on the real binary against drives that answer as real drives do: a sector the
// drive answers 'E' (with a right frame: a CRC error, a sector not found, weak bytes) is bad and
// named with its controller's reasons, its bytes kept only when the controller saw a CRC error
// alone; the formats of one and two sides, found when the drive says less than the disk holds;
// a geometry given by the user; and the XF551 at its own speed, as it speaks it.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "sio/Tenfifty.h"
#include "tests/support/ProgramFixture.h"

namespace {

// The text report with each sector's record on one line again (the report folds it at 100
// columns, each further line indented).
std::string Unfolded(std::string report) {
  for (size_t at = report.find("\n    "); at != std::string::npos; at = report.find("\n    ", at)) {
    report.replace(at, 5, " ");
  }
  return report;
}

using namespace testsupport;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Sector n of an image file.
Bytes SectorOf(const Bytes& image, TDensity density, uint16_t n) {
  const auto at = static_cast<std::ptrdiff_t>(SectorPlace(density, n));
  return Bytes(image.begin() + at, image.begin() + at + SectorLength(density, n));
}

class DriveAnswers : public Program {
 protected:
  // A rescue of source (written as source.atr) on the virtual drive with keys.
  TRun Rescue(const Bytes& source, const std::string& keys, std::vector<std::string> more = {}) {
    WriteBytes(File("source.atr"), source);
    more.insert(more.begin(), {"--out", "disk.atr", "--report-json"});
    return Batch(Virtual(File("source.atr"), keys), more);
  }
};

// ---- a sector the drive answers with an error ----

struct TErrorCase {
  const char* Name;
  std::string Keys;
  uint16_t Sector;
  bool Kept;           // the image holds the drive's bytes of it (else zeros)
  std::string Reason;  // in the report's line of the sector
  std::string Record;  // and after its state
};

class DriveErrors : public DriveAnswers, public ::testing::WithParamInterface<TErrorCase> {};

TEST_P(DriveErrors, AnErrorIsABadSectorWithItsReasonsAndTheDrivesBytesOnlyForACrcError) {
  const TErrorCase& c = GetParam();
  const Bytes source = MakeAtr(density_sd);
  const TRun run = Rescue(source, c.Keys);
  EXPECT_EQ(run.Status, 1) << run.Err;
  const std::string counts = std::string("719 of 720 sectors read, 1 bad") +
                             (c.Kept ? " (1 with the drive's bytes kept)" : "");
  EXPECT_TRUE(Has(run.Err, "pelmo: " + counts + "; image written to")) << run.Err;
  EXPECT_TRUE(Has(run.Err, "BadSector:" + std::to_string(c.Sector))) << run.Err;
  const Bytes image = ReadBytes(File("disk.atr"));
  const Bytes expected = c.Kept ? source : Without(source, density_sd, {c.Sector});
  EXPECT_EQ(image, expected);
  const std::string report = Unfolded(ReadText(File("disk.txt")));
  const std::string line = "sector " + std::to_string(c.Sector) + ": ";
  const size_t at = report.find(line);
  ASSERT_NE(at, std::string::npos) << report;
  const std::string record = report.substr(at, report.find('\n', at) - at);
  EXPECT_TRUE(Has(record, "bad" + c.Record)) << record;
  EXPECT_TRUE(Has(record, "ERROR, status ")) << record;
  EXPECT_TRUE(Has(record, c.Reason)) << record;
  EXPECT_TRUE(Has(ReadText(File("disk.json")),
                  std::string("\"drive_bytes_kept\": ") + (c.Kept ? "true" : "false")));
}

INSTANTIATE_TEST_SUITE_P(Kinds, DriveErrors,
                         ::testing::Values(TErrorCase{"crc", "crc=100", 100, true, "FDC: CRC error",
                                                      ", the drive's bytes kept"},
                                           TErrorCase{"record_not_found", "rnf=200", 200, false,
                                                      "FDC: record not found", ""}),
                         [](const auto& info) { return std::string(info.param.Name); });

// Weak bytes: the CRC error is the controller's, so the bytes are kept, the most frequent of the
// contents seen; they are no sector's true bytes, and the report counts the contents.
TEST_F(DriveAnswers, AWeakSectorKeepsOneOfItsContentsAndSaysHowManyCame) {
  const Bytes source = MakeAtr(density_sd);
  const TRun run = Rescue(source, "weak=300", {"--retries", "2"});
  EXPECT_EQ(run.Status, 1) << run.Err;
  const std::string report = Unfolded(ReadText(File("disk.txt")));
  const size_t at = report.find("sector 300: ");
  ASSERT_NE(at, std::string::npos) << report;
  const std::string record = report.substr(at, report.find('\n', at) - at);
  EXPECT_TRUE(Has(record, "bad, the drive's bytes kept (CRC error), weak: ")) << record;
  const Bytes kept = SectorOf(ReadBytes(File("disk.atr")), density_sd, 300);
  EXPECT_NE(kept, SectorOf(source, density_sd, 300));
  EXPECT_NE(kept, Bytes(kept.size(), 0));
}

// The issue's own case: a CRC error at 100 and a sector not found at 200. Two bad, both named,
// sector 100 holding the drive's bytes and 200 zeros, every other sector byte for byte.
TEST_F(DriveAnswers, ACrcErrorAndASectorNotFoundAreTwoBadSectors) {
  const Bytes source = MakeAtr(density_sd);
  const TRun run = Rescue(source, "crc=100,rnf=200");
  EXPECT_EQ(run.Status, 1) << run.Err;
  EXPECT_TRUE(Has(run.Err, "pelmo: 718 of 720 sectors read, 2 bad (1 with the drive's bytes kept)"))
      << run.Err;
  EXPECT_TRUE(Has(run.Err, "2 bad sectors detected.\n1 of them with the drive's bytes kept."))
      << run.Err;
  EXPECT_EQ(ReadBytes(File("disk.atr")), Without(source, density_sd, {200}));
  const std::string report = ReadText(File("disk.txt"));
  EXPECT_TRUE(Has(report, "bad: 100,200\n")) << report;
  EXPECT_TRUE(Has(report, "FDC: CRC error")) << report;
  EXPECT_TRUE(Has(report, "FDC: record not found")) << report;
}

// A sector that fails its first read only is good once a read ends 'C': its bytes are the
// sector's, not the ones the error brought.
TEST_F(DriveAnswers, ALaterGoodReadReplacesTheErrorsBytes) {
  const Bytes source = MakeAtr(density_sd);
  for (const std::string keys : {"crc=100:1", "crc=100:2"}) {
    SCOPED_TRACE(keys);
    const TRun run = Rescue(source, keys, {"--retries", "1", "--overwrite"});
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(ReadBytes(File("disk.atr")), source);
  }
}

// ---- formats: one side and two, found and forced ----

struct TFormatCase {
  const char* Name;
  TDensity Density;
  std::string Keys;
  std::string Format;  // the format line
  std::string Found;   // a line that says the drive said less; empty: none
};

class DriveFormats : public DriveAnswers, public ::testing::WithParamInterface<TFormatCase> {};

TEST_P(DriveFormats, EveryFormatReadsByteForByte) {
  const TFormatCase& c = GetParam();
  const Bytes source = MakeAtr(c.Density);
  const TRun run = Rescue(source, c.Keys + ",trace=" + File("trace.txt").string());
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(ReadBytes(File("disk.atr")), source);
  const Lines lines = run.ErrLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), c.Format), lines.end()) << run.Err;
  if (c.Found.empty()) {
    EXPECT_FALSE(Has(run.Err, " answers: ")) << run.Err;
  } else {
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.Found), lines.end()) << run.Err;
  }
  const std::string total = std::to_string(GeometryOf(c.Density).Total());
  EXPECT_TRUE(Has(run.Err, "pelmo: " + total + " of " + total + " sectors read, 0 bad")) << run.Err;
  EXPECT_TRUE(
      Has(ReadText(File("disk.txt")), GeometryOf(c.Density).Sides == 2 ? "2 sides" : "1 side"));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DriveFormats,
    ::testing::Values(TFormatCase{"sd", density_sd, "", "tracks:40 sec/tr:18 sec.size:128", ""},
                      TFormatCase{"ed", density_ed, "", "tracks:40 sec/tr:26 sec.size:128", ""},
                      // A doubler without PERCOM: the status's double-density bit gives the format.
                      TFormatCase{"dd_from_the_status", density_dd, "drive=1050",
                                  "tracks:40 sec/tr:18 sec.size:256", ""},
                      TFormatCase{"dd_percom", density_dd, "drive=percom",
                                  "tracks:40 sec/tr:18 sec.size:256", ""},
                      TFormatCase{"qd_percom", density_qd, "drive=percom",
                                  "tracks:40 sec/tr:18 sec.size:256 sides:2", ""},
                      // The drive says one side, or single density: sector 721 answers for more.
                      TFormatCase{"qd_reported_one_side", density_qd, "drive=percom,percomsides=1",
                                  "tracks:40 sec/tr:18 sec.size:256 sides:2",
                                  "Sector 721 answers: two sides, 1440 sectors."},
                      TFormatCase{"ed_reported_single", density_ed, "reports=sd",
                                  "tracks:40 sec/tr:26 sec.size:128",
                                  "Sector 721 answers: enhanced density, 1040 sectors."}),
    [](const auto& info) { return std::string(info.param.Name); });

// --geometry reads the disk so whatever the drive says, and the report says it was forced; a
// geometry that is none is the command line's error.
TEST_F(DriveAnswers, AGeometryGivenIsTheOneTheDiskIsReadIn) {
  const Bytes source = MakeAtr(density_qd);
  const TRun forced = Rescue(source, "drive=percom,percomsides=1", {"--geometry", "QD"});
  EXPECT_EQ(forced.Status, 0) << forced.Err;
  EXPECT_EQ(ReadBytes(File("disk.atr")), source);
  EXPECT_TRUE(Has(forced.Err, "tracks:40 sec/tr:18 sec.size:256 sides:2 (forced)\n")) << forced.Err;
  EXPECT_FALSE(Has(forced.Err, "Sector 721 answers")) << forced.Err;
  EXPECT_TRUE(Has(ReadText(File("disk.txt")), "(1440 sectors), forced\n"));

  // Two tracks of the disk only, in its own words.
  const TRun part = Rescue(source, "drive=percom", {"--geometry", "2/18/256", "--overwrite"});
  EXPECT_EQ(part.Status, 0) << part.Err;
  EXPECT_TRUE(Has(part.Err, "pelmo: 36 of 36 sectors read, 0 bad")) << part.Err;
  const Bytes head = ReadBytes(File("disk.atr"));
  ASSERT_EQ(head.size(), 16 + 3 * 128 + 33 * 256u);
  EXPECT_TRUE(std::equal(head.begin() + 16, head.end(), source.begin() + 16));

  for (const std::string bad : {"XD", "40/18/512", "40/18/256/3", "0/18/128", "40/18"}) {
    const TRun refused = Rescue(source, "", {"--geometry", bad, "--overwrite"});
    EXPECT_EQ(refused.Status, 2) << bad;
    EXPECT_TRUE(Has(refused.Err, "bad geometry \"" + bad + "\"")) << refused.Err;
  }
}

// A frame that goes on past the length the drive's format says is no sector, even when its first
// bytes happen to end in their own checksum: here the drive says 128-byte sectors of a disk of
// 256-byte ones, and sector 4's byte 128 is the checksum of the 128 before it.
TEST_F(DriveAnswers, AFrameLongerThanTheFormatIsNeverTakenForASector) {
  Bytes source = MakeAtr(density_dd);
  const auto at = static_cast<std::ptrdiff_t>(SectorPlace(density_dd, 4));
  source[static_cast<size_t>(at) + 128] = sio::TTenfifty::Checksum(source.data() + at, 128);
  const TRun run = Rescue(source, "drive=percom,percom=1/4/128");
  EXPECT_EQ(run.Status, 1) << run.Err;
  EXPECT_TRUE(Has(run.Err, "pelmo: 3 of 4 sectors read, 1 bad")) << run.Err;
  EXPECT_TRUE(Has(Unfolded(ReadText(File("disk.txt"))),
                  "sector 4: 1 attempt (2 reads), bad; pass 1: long frame"))
      << ReadText(File("disk.txt"));
}

// When the first 20 sectors after the boot sectors all fail, the format may be wrong: said once,
// and the batch goes on.
TEST_F(DriveAnswers, TwentyFailuresFromTheStartSayTheFormatMayBeWrong) {
  const TRun run = Rescue(MakeAtr(density_sd), "crc=4-23");
  EXPECT_EQ(run.Status, 1) << run.Err;
  const Lines lines = run.ErrLines();
  const auto warnings = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.rfind("The first 20 sectors after the boot sectors all failed", 0) == 0;
  });
  EXPECT_EQ(warnings, 1) << run.Err;
  EXPECT_TRUE(Has(run.Err, "--geometry")) << run.Err;
  EXPECT_TRUE(Has(run.Err, "pelmo: 700 of 720 sectors read, 20 bad")) << run.Err;
}

// ---- the XF551 at its own speed, at the wire's pace ----

// Its commands at the standard speed with bit 7 set, each acknowledge there, each completion and
// frame at divisor 16; and so faster than the same drive at the standard speed. Two tracks of a
// DD disk, so that the wire's pace stays short.
TEST_F(DriveAnswers, TheXf551AcknowledgesAtTheStandardSpeedAndAnswersAtItsOwn) {
  const Bytes source = MakeAtr(density_dd);
  const std::string keys = "drive=xf551,pace=wire,trace=" + File("trace.txt").string();
  WriteBytes(File("source.atr"), source);
  std::string spec = "virtual:image=" + File("source.atr").string() + "," + keys;
  const auto fast = Batch(spec, {"--out", "fast.atr", "--geometry", "2/18/256"});
  EXPECT_EQ(fast.Status, 0) << fast.Err;
  EXPECT_TRUE(Has(fast.Err, "Speed: divisor 16, 0 sectors at standard speed.")) << fast.Err;
  const Bytes read = ReadBytes(File("fast.atr"));
  ASSERT_EQ(read.size(), 16 + 3 * 128 + 33 * 256u);
  EXPECT_TRUE(std::equal(read.begin() + 16, read.end(), source.begin() + 16));

  // Every read: 'A' at the standard speed, then the completion and the frame at 38,400.
  const Lines trace = SplitLines(ReadText(File("trace.txt")));
  size_t reads = 0;
  for (size_t i = 0; i + 2 < trace.size(); ++i) {
    if (!Has(trace[i], " frame-taken 31 D2 ")) continue;
    ++reads;
    EXPECT_TRUE(Has(trace[i + 1], "drive-bytes 41: at 18868 bit/s")) << trace[i + 1];
    EXPECT_TRUE(Has(trace[i + 2], "drive-bytes 43 ") && Has(trace[i + 2], "at 38553 bit/s"))
        << trace[i + 2];
  }
  EXPECT_EQ(reads, 36u);
  // The trace ends with the time the bus itself took.
  const auto busTime = [](const Lines& lines) {
    const std::string last = lines.empty() ? "" : lines.back();
    const std::string lead = "ideal bus time ";
    return last.rfind(lead, 0) == 0 ? std::stod(last.substr(lead.size())) : -1.0;
  };
  const double fastTime = busTime(trace);
  ASSERT_GT(fastTime, 0);

  const auto standard =
      Batch(spec, {"--out", "slow.atr", "--geometry", "2/18/256", "--speed", "standard"});
  EXPECT_EQ(standard.Status, 0) << standard.Err;
  const double slowTime = busTime(SplitLines(ReadText(File("trace.txt"))));
  EXPECT_LT(fastTime, slowTime * 0.75) << fastTime << " s at divisor 16, " << slowTime << " s";
}

}  // namespace
