// The archivist's rescue: more passes over the bad sectors, the report, its JSON and the picture
// beside the image, and a rescue resumed from the partial image of an interrupted one. The
// passes in-process on the virtual drive and a virtual clock; the files on the real binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "archive/Report.h"
#include "platform/Hash.h"
#include "platform/Png.h"
#include "tests/support/ProgramFixture.h"
#include "tests/support/PtyDrive.h"
#include "tests/support/RescueFixture.h"
#include "transfer/Rescue.h"
#include "ui/AtariPalette.h"

namespace {

using namespace testsupport;

// ---- passes, in-process ----

using Passes = TRescueFixture;

std::string Line(const std::string& text, const std::string& start) {
  for (const std::string& line : SplitLines(text)) {
    if (line.rfind(start, 0) == 0) return line;
  }
  return "";
}

// A sector's record of the text report, its lines (folded at 100 columns, each further one
// indented) joined again; every one of them no wider than 100.
std::string Record(const std::string& text, const std::string& start) {
  std::string record;
  bool in = false;
  for (const std::string& line : SplitLines(text)) {
    if (in && line.rfind("    ", 0) == 0) {
      EXPECT_LE(line.size(), 100u) << line;
      record += " " + line.substr(4);
      continue;
    }
    if (in) break;
    if (line.rfind(start, 0) != 0) continue;
    EXPECT_LE(line.size(), 100u) << line;
    record = line;
    in = true;
  }
  return record;
}

// Bad on the first pass (two reads), bad on the second, good on the third: three attempts.
TEST_F(Passes, AFlakySectorReadsGoodOnTheThirdPass) {
  const TTestImage source = MakeTestImage("SD", 31);
  Options.Retries = 3;
  const transfer::TRescueResult result = Rescue(source, "flaky=710:3");
  EXPECT_EQ(result.Outcome, transfer::rescue_completed);
  EXPECT_EQ(result.BadSectors, 0);
  EXPECT_EQ(result.Passes, 3);
  EXPECT_EQ(Image(), source.File);
  // The result carries the digests the report gives: of the file, and of its sectors alone.
  EXPECT_EQ(result.Hashes.Sha1, platform::HashesOf(source.File).Sha1);
  EXPECT_EQ(result.DataHashes.Md5, platform::HashesOf(std::span(source.File).subspan(16)).Md5);
  EXPECT_EQ(States->Get(710), source.Sector(710) == std::vector<uint8_t>(128, 0)
                                  ? archive::sect_empty_status
                                  : archive::sect_ok_status);
  const std::string report = ReadText(Dir / "disk.txt");
  const std::string line = Record(report, "sector 710: ");
  EXPECT_EQ(line.rfind("sector 710: 3 attempts (4 reads), good; pass 1: ERROR (checksum wrong), "
                       "status 04 F7 E0 00 "
                       "(operation failed; FDC: CRC error); pass 1: ",
                       0),
            0u)
      << report;
  EXPECT_NE(line.find("; pass 2: ERROR (checksum wrong), status "), std::string::npos) << line;
  EXPECT_EQ(line.find("pass 3"), std::string::npos) << line;
  EXPECT_EQ(Line(report, "Passes:"), "Passes:        3");
  const std::vector<std::string> want = {"Pass 2 of 4: 1 bad sectors", "Pass 3 of 4: 1 bad sectors",
                                         "Recovered:710"};
  std::vector<std::string> seen;
  for (const std::string& l : View->Lines) {
    if (l.rfind("Pass ", 0) == 0 || l.rfind("Recovered:", 0) == 0) seen.push_back(l);
  }
  EXPECT_EQ(seen, want);
}

struct TPassCase {
  const char* Name;
  uint8_t Retries;
  std::string Drive;
  uint16_t Bad;      // sectors bad at the end
  uint8_t Passes;    // passes made
  std::string Line;  // the report's line of sector 710
  // Good only on a later pass: the renderer told (for the shade of its cell), the report's line.
  std::vector<uint16_t> Recovered;
};

class PassCases : public Passes, public ::testing::WithParamInterface<TPassCase> {};

// The passes stop when nothing is left bad, or after the last; a sector once good is never read
// again, and a sector that stays bad keeps zeros, whatever the later passes bring.
TEST_P(PassCases, ReadOnlyWhatIsStillBad) {
  const TPassCase& c = GetParam();
  const TTestImage source = MakeTestImage("SD", 33);
  Options.Retries = c.Retries;
  const transfer::TRescueResult result = Rescue(source, c.Drive);
  EXPECT_EQ(result.Outcome, transfer::rescue_completed);
  EXPECT_EQ(result.BadSectors, c.Bad);
  EXPECT_EQ(result.Passes, c.Passes);
  std::vector<uint8_t> expected = source.File;
  for (uint16_t n : {uint16_t{400}, uint16_t{710}}) {
    if (States->Get(n) == archive::sect_bad_status) {
      std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(source.Place(n)), 128, 0);
    }
  }
  EXPECT_EQ(Image(), expected);
  const std::string report = ReadText(Dir / "disk.txt");
  const std::string line = Record(report, "sector 710: ");
  EXPECT_EQ(line.substr(0, c.Line.size()), c.Line) << report;
  EXPECT_EQ(View->Recovered, c.Recovered);
  EXPECT_EQ(Line(report, "Recovered on a later pass:"),
            c.Recovered.empty() ? "" : "Recovered on a later pass: 710");
}

INSTANTIATE_TEST_SUITE_P(
    Sectors, PassCases,
    ::testing::Values(
        // No retries: the single pass of old, two reads and the sector stays bad.
        TPassCase{"no_retries", 0, "flaky=710:3", 1, 1, "sector 710: 1 attempt (2 reads), bad", {}},
        // Good at the second pass: the third and fourth read only sector 400.
        TPassCase{"good_then_left_alone",
                  3,
                  "flaky=710:2,bad=400",
                  1,
                  4,
                  "sector 710: 2 attempts (3 reads), good",
                  {710}},
        TPassCase{
            "too_few_passes", 1, "flaky=710:4", 1, 2, "sector 710: 2 attempts (3 reads), bad", {}},
        // Nothing bad after the first pass (good at its second read): no second, and nothing
        // recovered on a later one.
        TPassCase{
            "nothing_left", 5, "flaky=710", 0, 1, "sector 710: 1 attempt (2 reads), good", {}}),
    [](const auto& info) { return std::string(info.param.Name); });

// ---- the report's parts ----

TEST(Report, DecodesTheStatusBytes) {
  struct TCase {
    std::array<uint8_t, 4> Status;
    const char* Text;
  };
  const TCase cases[] = {
      {{0x00, 0xFF, 0xE0, 0x00}, "no flags; FDC: no error"},
      {{0x10, 0xF7, 0xE0, 0x00}, "motor on; FDC: CRC error"},
      {{0x04, 0xEF, 0xE0, 0x00}, "operation failed; FDC: record not found"},
      {{0x0C, 0x7B, 0xE0, 0x00}, "operation failed, write protected; FDC: not ready, lost data"},
      {{0x23, 0xDF, 0xE0, 0x00},
       "invalid command frame, invalid data frame, double density; FDC: deleted record"},
  };
  for (const TCase& c : cases) EXPECT_EQ(archive::DecodeStatus(c.Status), c.Text);
}

// What a resume reads back: the states of a report of ours; anything else is refused with its
// reason, never taken for states.
TEST(Report, ReadsItsOwnStatesBackAndRefusesAnythingElse) {
  archive::TRescueReport report;
  report.Tracks = 2;
  report.SectorsPerTrack = 5;
  report.BytesPerSector = 128;
  using archive::sectStatus;
  report.States = {archive::sect_ok_status,
                   archive::sect_ok_status,
                   archive::sect_bad_status,
                   archive::sect_empty_status,
                   archive::sect_ok_status,
                   archive::sect_not_initialized_status,
                   archive::sect_not_initialized_status,
                   archive::sect_bad_status,
                   archive::sect_bad_status,
                   archive::sect_ok_status};
  report.Records.resize(10);
  const std::string text = archive::ReportText(report);
  EXPECT_NE(text.find("good: 1-2,5,10\nempty: 4\nbad: 3,8-9\nnot read: 6-7\n"), std::string::npos)
      << text;
  uint8_t tracks = 0;
  uint16_t spt = 0;
  uint16_t bps = 0;
  uint8_t sides = 0;
  std::vector<sectStatus> states;
  std::string error;
  ASSERT_TRUE(archive::ReadReportStates(text, tracks, spt, bps, sides, states, error)) << error;
  EXPECT_EQ(tracks, 2);
  EXPECT_EQ(spt, 5);
  EXPECT_EQ(bps, 128);
  EXPECT_EQ(sides, 1);
  EXPECT_EQ(states, report.States);
  // A report of old names no sides; one of a two-sided disk names them.
  const std::string before = "2 tracks, 1 side, 5 sectors";
  for (const auto& [format, tracksRead, sidesRead] :
       {std::tuple<std::string, uint8_t, uint8_t>{"2 tracks, 5 sectors", 2, 1},
        std::tuple<std::string, uint8_t, uint8_t>{"1 tracks, 2 sides, 5 sectors", 1, 2}}) {
    std::string other = text;
    other.replace(other.find(before), before.size(), format);
    ASSERT_TRUE(archive::ReadReportStates(other, tracks, spt, bps, sides, states, error)) << error;
    EXPECT_EQ(tracks, tracksRead);
    EXPECT_EQ(sides, sidesRead);
    EXPECT_EQ(states, report.States);
  }

  const auto replaced = [&text](const std::string& from, const std::string& to) {
    std::string changed = text;
    changed.replace(changed.find(from), from.size(), to);
    return changed;
  };
  const std::pair<std::string, std::string> bad[] = {
      {"", "not a rescue report of this program"},
      {"Pelmo rescue report\n", "it has no state lines"},
      {replaced("good: 1-2,5,10", "good: 1-2,5,11"), "its good line cannot be read"},
      {replaced("bad: 3,8-9", "bad: 9-8"), "its bad line cannot be read"},
      {replaced("good: 1-2,5,10", "good: 1-x"), "its good line cannot be read"},
      {replaced("good: 1-2,5,10", "good: 0"), "its good line cannot be read"},
      {replaced("1 side, 5 sectors", "1 side, 0 sectors"), "its format line cannot be read"},
      {replaced("1 side, 5 sectors", "3 sides, 5 sectors"), "its format line cannot be read"},
      {replaced("128 bytes per sector", "300 bytes per sector"), "its format line cannot be read"},
      {replaced("empty: 4\n", ""), "it has no state lines"},
  };
  for (const auto& [input, reason] : bad) {
    SCOPED_TRACE(input.substr(0, 40));
    error.clear();
    EXPECT_FALSE(archive::ReadReportStates(input, tracks, spt, bps, sides, states, error));
    EXPECT_EQ(error, reason);
  }
}

// ---- the files beside the image, on the real binary ----

class Files : public Program {
 protected:
  // The known run: a disk with a sector the drive refuses, one that never reads and one that
  // reads at its fourth read, three more passes.
  TRun KnownRun(const std::vector<std::string>& more = {}) {
    WriteBytes(File("source.atr"), MakeAtr(density_sd, {5, 6, 7, 8}));
    std::vector<std::string> args = {"--out", "disk.atr", "--retries", "3"};
    args.insert(args.end(), more.begin(), more.end());
    return Batch(Virtual(File("source.atr"), "nak=17,bad=400,flaky=710:3"), args);
  }
};

// The lines that change from run to run (the version, the times) masked.
std::string Masked(const std::string& report) {
  std::string masked;
  for (const std::string& line : SplitLines(report)) {
    const bool varies = line.rfind("Program:", 0) == 0 || line.rfind("Started:", 0) == 0 ||
                        line.rfind("Duration:", 0) == 0;
    masked += (varies ? line.substr(0, line.find(':') + 1) + " (masked)" : line) + "\n";
  }
  return masked;
}

std::string Sha256Sum(const fs::path& file) { return DigestBy("sha256sum", file); }

// The report of the known run, whole, and its SHA-256 against the image's, by another program.
TEST_F(Files, TheReportSaysWhatHappenedToEverySector) {
  const TRun run = KnownRun();
  EXPECT_EQ(run.Status, 1) << run.Err;
  const std::string report = ReadText(File("disk.txt"));
  const fs::path golden = fs::path(PELMO_SOURCE_DIR) / "tests" / "golden" / "rescue_report.txt";
  if (std::getenv("PELMO_UPDATE_GOLDEN") != nullptr) {
    WriteBytes(golden, Bytes(report.begin(), report.end()));
  }
  std::string expected = ReadText(golden);
  // The golden file holds the image's hash; it is checked below against the image itself.
  EXPECT_EQ(Masked(report), Masked(expected));
  const std::string sha = Line(report, "SHA-256:");
  ASSERT_GE(sha.size(), 64u);
  EXPECT_EQ(sha.substr(sha.size() - 64), Sha256Sum(File("disk.atr")));
  EXPECT_EQ(run.ErrLines().back(), "pelmo: 718 of 720 sectors read, 2 bad; image written to " +
                                       File("disk.atr").string() + "; 4 passes; report " +
                                       File("disk.txt").string() + "; picture " +
                                       File("disk.png").string());
}

// The same data for scripts.
TEST_F(Files, TheJsonReportHoldsTheSameData) {
  const TRun run = KnownRun({"--report-json"});
  EXPECT_EQ(run.Status, 1) << run.Err;
  const auto json = nlohmann::json::parse(ReadText(File("disk.json")));
  EXPECT_EQ(json["counts"]["good"], 714);
  EXPECT_EQ(json["counts"]["empty"], 4);
  EXPECT_EQ(json["counts"]["bad"], 2);
  EXPECT_EQ(json["passes"], 4);
  EXPECT_EQ(json["drive"], "D1");
  EXPECT_EQ(json["image"]["sha256"], Sha256Sum(File("disk.atr")));
  // Ranges are objects, numbers are numbers (the status's bytes beside their hex text), and
  // every key is one word.
  EXPECT_EQ(json["states"]["bad"],
            nlohmann::json::parse(R"([{"first": 17, "last": 17}, {"first": 400, "last": 400}])"));
  EXPECT_TRUE(json["states"].contains("not_read"));
  EXPECT_EQ(json["recovered_later"], nlohmann::json::parse(R"([{"first": 710, "last": 710}])"));
  EXPECT_TRUE(json["states"]["not_read"].is_array());
  ASSERT_TRUE(json["status"].is_array());
  ASSERT_EQ(json["status"].size(), 4u);
  std::string hex;
  for (const auto& byte : json["status"]) {
    ASSERT_TRUE(byte.is_number_unsigned());
    char pair[4];
    std::snprintf(pair, sizeof pair, hex.empty() ? "%02X" : " %02X", byte.get<unsigned>());
    hex += pair;
  }
  EXPECT_EQ(json["status_hex"], hex);
  std::function<void(const nlohmann::json&)> oneWord = [&](const nlohmann::json& node) {
    if (node.is_object()) {
      for (const auto& [key, value] : node.items()) {
        EXPECT_EQ(key.find(' '), std::string::npos) << key;
        oneWord(value);
      }
    } else if (node.is_array()) {
      for (const auto& value : node) oneWord(value);
    }
  };
  oneWord(json);
  const auto& sectors = json["sectors_not_good_at_first"];
  ASSERT_EQ(sectors.size(), 3u);
  EXPECT_EQ(sectors[0]["sector"], 17);
  EXPECT_EQ(sectors[0]["failed_reads"][0]["answer"], "NAK");
  EXPECT_EQ(sectors[2]["sector"], 710);
  EXPECT_EQ(sectors[2]["attempts"], 3);
  EXPECT_EQ(sectors[2]["state"], "good");
  for (const auto& read : sectors[0]["failed_reads"]) {
    if (read.contains("status")) {
      EXPECT_TRUE(read["status"].is_array()) << read;
    }
  }
}

// A sector's line of the text report is folded at 100 columns between two reads (after a "; "
// outside parentheses), never inside a read that fits a line; joined again it is the line.
TEST(ReportText, FoldsASectorsLineBetweenItsReads) {
  archive::TRescueReport report;
  report.States.assign(2, archive::sect_bad_status);
  report.Records.resize(2);
  archive::TSectorRecord& record = report.Records[1];
  record.Attempts = 3;
  record.Reads = 5;
  for (int pass = 1; pass <= 5; ++pass) {
    archive::TFailedRead read;
    read.Pass = static_cast<uint8_t>(pass);
    read.Answer = "ERROR (checksum wrong)";
    read.StatusRead = true;
    read.Status = {0x14, 0xF7, 0xE0, 0x00};  // failed, motor on; CRC error: 95 characters a read
    record.Failed.push_back(read);
  }
  const std::string text = archive::ReportText(report);
  const std::string joined = Record(text, "sector 2: ");
  ASSERT_FALSE(joined.empty()) << text;
  size_t reads = 0;
  for (size_t at = joined.find("; pass "); at != std::string::npos;
       at = joined.find("; pass ", at + 1)) {
    ++reads;
  }
  EXPECT_EQ(reads, 5u) << joined;
  bool in = false;
  for (const std::string& line : SplitLines(text)) {
    in = line.rfind("sector 2: ", 0) == 0 || (in && line.rfind("    ", 0) == 0);
    if (in && line.rfind("    ", 0) == 0) {
      EXPECT_EQ(line.rfind("    pass ", 0), 0u) << line;
    }
  }
}

// The four digests of the image file and of its sectors alone, in the text and the JSON, against
// what crc32, md5sum, sha1sum and sha256sum say of the files; an XFD of the same disk has the
// same data digests (its file is its data).
TEST_F(Files, TheDigestsAreThoseOfTheFileAndOfItsData) {
  const TRun atr = KnownRun({"--report-json"});
  EXPECT_EQ(atr.Status, 1) << atr.Err;
  const std::string text = ReadText(File("disk.txt"));
  const auto json = nlohmann::json::parse(ReadText(File("disk.json")));
  // The XFD's report takes the same names beside it, replacing the ATR's.
  const TRun xfd = Batch(Virtual(File("source.atr"), "nak=17,bad=400,flaky=710:3"),
                         {"--out", "disk.xfd", "--retries", "3", "--report-json", "--overwrite"});
  EXPECT_EQ(xfd.Status, 1) << xfd.Err;
  const std::string xfdText = ReadText(File("disk.txt"));
  const auto xfdJson = nlohmann::json::parse(ReadText(File("disk.json")));
  const Bytes image = ReadBytes(File("disk.atr"));
  ASSERT_EQ(image.size(), 16u + 720 * 128);
  WriteBytes(File("data.bin"), Bytes(image.begin() + 16, image.end()));
  ASSERT_EQ(ReadBytes(File("disk.xfd")), ReadBytes(File("data.bin")));
  EXPECT_EQ(json["data"]["bytes"], 720 * 128);

  struct TDigest {
    const char* Tool;
    const char* Line;  // the text's name of it
    const char* Key;   // the JSON's
  };
  const TDigest digests[] = {{"crc32", "CRC32:", "crc32"},
                             {"md5sum", "MD5:", "md5"},
                             {"sha1sum", "SHA-1:", "sha1"},
                             {"sha256sum", "SHA-256:", "sha256"}};
  const auto value = [](const std::string& report, const std::string& name) {
    const std::string line = Line(report, name);
    const size_t at = line.find_last_of(' ');
    return at == std::string::npos ? std::string() : line.substr(at + 1);
  };
  for (const TDigest& digest : digests) {
    SCOPED_TRACE(digest.Tool);
    const std::string ofFile = DigestBy(digest.Tool, File("disk.atr"));
    const std::string ofData = DigestBy(digest.Tool, File("data.bin"));
    ASSERT_FALSE(ofFile.empty());
    EXPECT_NE(ofFile, ofData);
    EXPECT_EQ(value(text, digest.Line), ofFile) << text;
    EXPECT_EQ(value(text, std::string("Data ") + digest.Line), ofData) << text;
    EXPECT_EQ(json["image"][digest.Key], ofFile);
    EXPECT_EQ(json["data"][digest.Key], ofData);
    // The XFD: file and data are one, and its data is the ATR's.
    EXPECT_EQ(value(xfdText, digest.Line), ofData) << xfdText;
    EXPECT_EQ(value(xfdText, std::string("Data ") + digest.Line), ofData) << xfdText;
    EXPECT_EQ(xfdJson["data"][digest.Key], ofData);
  }
}

// A file name and a serial number that are not UTF-8: the JSON is still JSON, with U+FFFD for
// the bytes it cannot hold and the raw bytes in hex beside them; the exit status is the image's,
// whole or interrupted.
TEST_F(Files, TextThatIsNotUtf8IsValidJsonWithItsBytesBeside) {
  WriteBytes(File("source.atr"), MakeAtr(density_sd));
  const std::string name = "d\xFFisk";
  for (const bool interrupted : {false, true}) {
    SCOPED_TRACE(interrupted ? "interrupted" : "whole");
    const TRun run = Batch(Virtual(File("source.atr"), std::string("serial=S\xFE") +
                                                           (interrupted ? ",unplug=300" : "")),
                           {"--out", name + ".atr", "--report-json", "--overwrite"});
    EXPECT_EQ(run.Status, interrupted ? 3 : 0) << run.Err;
    const std::string image = name + (interrupted ? ".partial" : "");
    EXPECT_NE(run.ErrLines().back().find(File(image + ".atr").string()), std::string::npos)
        << run.Err;
    const std::string text = ReadText(File(image + ".json"));
    ASSERT_TRUE(nlohmann::json::accept(text)) << text;
    const auto json = nlohmann::json::parse(text);
    EXPECT_EQ(json["image"]["path"], image.substr(0, 1) + "\uFFFD" + image.substr(2) + ".atr");
    EXPECT_EQ(json["image"]["path_hex"].get<std::string>().substr(0, 8), "64 FF 69");
    EXPECT_EQ(json["interface"]["serial"], "S\uFFFD");
    EXPECT_EQ(json["interface"]["serial_hex"], "53 FE");
  }
}

// The picture of the finished map, decoded and compared pixel by pixel.
TEST_F(Files, ThePictureIsTheMapInTheScreensColours) {
  const TRun run = KnownRun();
  EXPECT_EQ(run.Status, 1) << run.Err;
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;
  std::string error;
  ASSERT_TRUE(platform::ReadPng(File("disk.png").string(), width, height, pixels, error)) << error;
  const fs::path golden = fs::path(PELMO_SOURCE_DIR) / "tests" / "golden" / "rescue_picture.png";
  if (std::getenv("PELMO_UPDATE_GOLDEN") != nullptr)
    fs::copy_file(File("disk.png"), golden, fs::copy_options::overwrite_existing);
  int goldenWidth = 0;
  int goldenHeight = 0;
  std::vector<uint32_t> goldenPixels;
  ASSERT_TRUE(platform::ReadPng(golden.string(), goldenWidth, goldenHeight, goldenPixels, error))
      << error;
  EXPECT_EQ(width, goldenWidth);
  EXPECT_EQ(height, goldenHeight);
  ASSERT_EQ(pixels.size(), goldenPixels.size());
  // The title's two rows name the day of the reading: only the rows under them are golden.
  constexpr size_t kTitleBottom = 16 + 2 * 16;
  const auto below = static_cast<std::ptrdiff_t>(kTitleBottom * static_cast<size_t>(width));
  EXPECT_TRUE(std::equal(pixels.begin() + below, pixels.end(), goldenPixels.begin() + below))
      << "the picture differs from " << golden;
  EXPECT_TRUE(std::any_of(pixels.begin(), pixels.begin() + below, [&](uint32_t pixel) {
    return pixel != pixels.front();
  })) << "no title above the map";
}

// A sector that fails the first pass and reads on the second: good in the counts, named in the
// reports, and in the picture in the recovered shade ([MapShades] RecoveredColor, its default or
// the INI file's) with the legend's entry for it on a second row.
TEST_F(Files, ASectorRecoveredOnALaterPassIsShadedInThePicture) {
  WriteBytes(File("source.atr"), MakeAtr(density_sd));
  for (const int colour : {179, 50}) {
    SCOPED_TRACE("colour " + std::to_string(colour));
    fs::remove(File("pelmo.ini"));
    if (colour != 179) {
      const std::string ini = "[MapShades]\nRecoveredColor=" + std::to_string(colour) + "\n";
      WriteBytes(File("pelmo.ini"), Bytes(ini.begin(), ini.end()));
    }
    const TRun run = Batch(Virtual(File("source.atr"), "flaky=100:2"),
                           {"--out", "disk.atr", "--retries", "1", "--report-json", "--overwrite"});
    ASSERT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(Line(ReadText(File("disk.txt")), "Recovered on a later pass:"),
              "Recovered on a later pass: 100");
    const auto json = nlohmann::json::parse(ReadText(File("disk.json")));
    EXPECT_EQ(json["recovered_later"], nlohmann::json::parse(R"([{"first": 100, "last": 100}])"));
    EXPECT_EQ(json["counts"]["bad"], 0);
    EXPECT_EQ(json["counts"]["good"].get<int>() + json["counts"]["empty"].get<int>(), 720);

    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;
    std::string error;
    ASSERT_TRUE(platform::ReadPng(File("disk.png").string(), width, height, pixels, error))
        << error;
    const auto at = [&](int x, int y) { return pixels[static_cast<size_t>(y) * width + x]; };
    // The map under a title of two rows: 16 + 2 * 16 + 8; a track's column 12 pixels wide, a
    // sector's row 8 high. Sector 100: track 5, position 9; sector 99 beside it, read at once.
    constexpr int kMapTop = 56;
    const uint32_t shade = ui::PaletteColor(static_cast<uint8_t>(colour));
    EXPECT_EQ(at(16 + 5 * 12 + 5, kMapTop + 9 * 8 + 4), shade);
    EXPECT_EQ(at(16 + 5 * 12 + 5, kMapTop + 8 * 8 + 4), ui::PaletteColor(183));
    // The legend's second row, under the map, the track numbers and the first row.
    constexpr int kSecondRow = kMapTop + 144 + 4 + 16 + 16 + 16 + 8;
    EXPECT_EQ(at(16, kSecondRow), shade);
    EXPECT_EQ(at(31, kSecondRow + 15), shade);
    EXPECT_EQ(std::count(pixels.begin(), pixels.end(), shade), 10 * 6 + 16 * 16);
  }
}

// Off by the command line or by the INI file: nothing beside the image.
TEST_F(Files, ReportAndPictureCanBeTurnedOff) {
  for (const bool byIni : {false, true}) {
    SCOPED_TRACE(byIni ? "INI" : "command line");
    fs::remove(File("disk.atr"));
    fs::remove(File("pelmo.ini"));
    if (byIni) {
      const std::string ini = "[Rescue]\nReport=0\nPicture=0\n";
      WriteBytes(File("pelmo.ini"), Bytes(ini.begin(), ini.end()));
    }
    const TRun run = KnownRun(byIni ? std::vector<std::string>{}
                                    : std::vector<std::string>{"--no-report", "--no-picture"});
    EXPECT_EQ(run.Status, 1) << run.Err;
    EXPECT_TRUE(fs::exists(File("disk.atr")));
    EXPECT_FALSE(fs::exists(File("disk.txt")));
    EXPECT_FALSE(fs::exists(File("disk.png")));
    EXPECT_EQ(run.Err.find("Report:"), std::string::npos);
  }
}

// Interrupted at sector 300, then resumed: the same image and counts as one uninterrupted run,
// and only the sectors the partial image lacks are asked for.
TEST_F(Files, AResumedRescueEndsAsAnUninterruptedOne) {
  const Bytes source = MakeAtr(density_sd, {500});
  WriteBytes(File("source.atr"), source);
  const std::string faults = "bad=400,flaky=6";
  ASSERT_EQ(Batch(Virtual(File("source.atr"), faults), {"--out", "whole.atr"}).Status, 1);

  // At the wire's own pace, so that the signal comes while the reading runs.
  const std::string trace = File("trace.txt").string();
  const pid_t pid = Start(
      {"rescue", "--out", "disk.atr", "--interface",
       "virtual:pace=wire,image=" + File("source.atr").string() + "," + faults + ",trace=" + trace},
      "");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  // The read command of sector 300 ($012C).
  while (ReadText(trace).find(" frame-taken 31 52 2C 01 ") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(pid, SIGINT);
  const TRun stopped = Wait(pid);
  ASSERT_EQ(stopped.Status, 5) << stopped.Err;
  ASSERT_TRUE(fs::exists(File("disk.partial.atr")));
  ASSERT_TRUE(fs::exists(File("disk.partial.txt")));
  EXPECT_FALSE(fs::exists(File("disk.atr")));

  fs::remove(trace);
  const TRun resumed = Batch(Virtual(File("source.atr"), faults + ",trace=" + trace),
                             {"--out", "disk.atr", "--resume"});
  EXPECT_EQ(resumed.Status, 1) << resumed.Err;
  EXPECT_EQ(ReadBytes(File("disk.atr")), ReadBytes(File("whole.atr")));
  const std::string report = ReadText(File("disk.txt"));
  const std::string whole = ReadText(File("whole.txt"));
  for (const char* field : {"Sectors:", "good:", "empty:", "bad:", "not read:"}) {
    EXPECT_EQ(Line(report, field), Line(whole, field)) << field;
  }
  // Sectors 1 to 300 came from the partial image: the drive is asked again only for the ones
  // that tell the disk (1 to 3; 360 was not read yet), first, and for the sector of its choice
  // that the recovery after a failure reads.
  std::vector<int> reads;
  for (const std::string& line : SplitLines(ReadText(trace))) {
    const size_t at = line.find(" frame-taken 31 52 ");
    if (at == std::string::npos) continue;
    reads.push_back(std::stoi(line.substr(at + 22, 2), nullptr, 16) * 256 +
                    std::stoi(line.substr(at + 19, 2), nullptr, 16));
  }
  const auto first = std::find_if(reads.begin(), reads.end(), [](int n) { return n <= 720; });
  ASSERT_GE(reads.end() - first, 4);
  EXPECT_EQ(std::vector<int>(first, first + 3), (std::vector<int>{1, 2, 3}));
  EXPECT_GT(first[3], 300);
  reads.erase(reads.begin(), first + 3);
  for (size_t i = 1; i < reads.size(); ++i) {
    if (reads[i] <= 300) {
      EXPECT_EQ(reads[i - 1], 400) << "sector " << reads[i] << " read again";
    }
  }
  EXPECT_NE(resumed.Err.find("Resuming: "), std::string::npos) << resumed.Err;
  // The partial image has nothing left that the image lacks: it is gone.
  EXPECT_FALSE(fs::exists(File("disk.partial.atr")));
  EXPECT_FALSE(fs::exists(File("disk.partial.txt")));
}

// A partial report that is no report of ours: the disk is read whole, and it says why.
TEST_F(Files, AResumeFromABrokenReportReadsTheWholeDisk) {
  const Bytes source = MakeAtr(density_sd);
  WriteBytes(File("source.atr"), source);
  WriteBytes(File("disk.partial.atr"), Bytes(source.size(), 0));
  const std::string junk = "Pelmo rescue report\nFormat: 40 tracks\n";
  WriteBytes(File("disk.partial.txt"), Bytes(junk.begin(), junk.end()));
  const TRun run = Batch(Virtual(File("source.atr")), {"--out", "disk.atr", "--resume"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(ReadBytes(File("disk.atr")), source);
  EXPECT_NE(run.Err.find("Can't resume from " + File("disk.partial.atr").string() +
                         ": line 2 (its format line cannot be read)"),
            std::string::npos)
      << run.Err;
}

}  // namespace
