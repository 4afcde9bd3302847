// A partial image and its report on the real binary: never lost to a rescue that does not resume
// it, refused when the pair disagrees or another disk is in the drive, and a resumed image's
// report that says so.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/ProgramFixture.h"

namespace {

using namespace testsupport;

class Partial : public Program {
 protected:
  // Sectors 1 to 136 of source read, then the interface unplugged: the pair a resume reads.
  void MakePartial(const Bytes& source) {
    WriteBytes(File("source.atr"), source);
    const TRun run = Batch(Virtual(File("source.atr"), "unplug=137"), {"--out", "disk.atr"});
    ASSERT_EQ(run.Status, 3) << run.Err;
    PartialImage = ReadBytes(File("disk.partial.atr"));
    PartialReport = ReadText(File("disk.partial.txt"));
    ASSERT_NE(PartialReport.find("not read: 137-720\n"), std::string::npos) << PartialReport;
  }

  // The pair as it was made.
  void ExpectPartialKept() const {
    EXPECT_EQ(ReadBytes(File("disk.partial.atr")), PartialImage);
    EXPECT_EQ(ReadText(File("disk.partial.txt")), PartialReport);
  }

  TRun Rescue(const std::string& faults, std::vector<std::string> more, const TChild& child = {}) {
    std::vector<std::string> args = {"rescue", "--interface", Virtual(File("source.atr"), faults),
                                     "--out", "disk.atr"};
    args.insert(args.end(), more.begin(), more.end());
    return Run(args, "", child);
  }

  std::string PartialPath() const { return File("disk.partial.atr").string(); }

  Bytes PartialImage;
  std::string PartialReport;
};

// Without --resume nothing is read and the pair stays; resumed with sectors 1 to 3 and 50 to 60
// now failing, every one of them comes from the partial image, and only then does the pair go.
TEST_F(Partial, ARescueThatDoesNotResumeItNeverLosesItsGoodSectors) {
  const Bytes source = MakeAtr(density_sd);
  MakePartial(source);
  const TRun refused = Rescue("bad=1-3/50-60", {});
  EXPECT_EQ(refused.Status, 4) << refused.Err;
  EXPECT_EQ(refused.ErrLines().back(),
            "pelmo: nothing was read; " + PartialPath() +
                " was left as it is (add --resume or --discard-partial)");
  EXPECT_NE(refused.Err.find("A partial image of an earlier reading is here: " + PartialPath()),
            std::string::npos)
      << refused.Err;
  EXPECT_FALSE(fs::exists(File("disk.atr")));
  ExpectPartialKept();

  const TRun resumed = Rescue("bad=1-3/50-60", {"--resume"});
  EXPECT_EQ(resumed.Status, 0) << resumed.Err;
  EXPECT_EQ(ReadBytes(File("disk.atr")), source);
  EXPECT_FALSE(fs::exists(File("disk.partial.atr")));
  EXPECT_FALSE(fs::exists(File("disk.partial.txt")));
}

// --discard-partial reads the disk anew, but the partial image goes only when the new image holds
// every sector it holds good; an interrupted new reading never replaces it either.
TEST_F(Partial, ReadingAnewRemovesThePartialImageOnlyWhenNothingOfItIsLost) {
  const Bytes source = MakeAtr(density_sd);
  MakePartial(source);
  const TRun lacking = Rescue("bad=50-60", {"--discard-partial"});
  EXPECT_EQ(lacking.Status, 1) << lacking.Err;
  EXPECT_EQ(ReadBytes(File("disk.atr")),
            Without(source, density_sd, {50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60}));
  EXPECT_NE(lacking.Err.find(PartialPath() +
                             " was left as it is: it holds 11 sectors good that this reading "
                             "lacks (--resume takes them)"),
            std::string::npos)
      << lacking.Err;
  ExpectPartialKept();

  const fs::path temporary = File("tmp");
  fs::create_directory(temporary);
  TChild child;
  child.Env = {"TMPDIR=" + temporary.string()};
  const TRun stopped = Rescue("unplug=40", {"--discard-partial", "--overwrite"}, child);
  EXPECT_EQ(stopped.Status, 3) << stopped.Err;
  ExpectPartialKept();
  const fs::path elsewhere = temporary / "pelmo-disk.partial.atr";
  ASSERT_TRUE(fs::exists(elsewhere)) << stopped.Err;
  EXPECT_NE(stopped.ErrLines().back().find("what was read is in " + elsewhere.string()),
            std::string::npos)
      << stopped.Err;

  const TRun whole = Rescue("", {"--discard-partial", "--overwrite"});
  EXPECT_EQ(whole.Status, 0) << whole.Err;
  EXPECT_EQ(ReadBytes(File("disk.atr")), source);
  EXPECT_FALSE(fs::exists(File("disk.partial.atr")));
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The text with the line that starts with start replaced by line.
std::string WithLine(const std::string& text, const std::string& start, const std::string& line) {
  std::string out;
  for (const std::string& each : SplitLines(text)) {
    out += (each.rfind(start, 0) == 0 ? line : each) + "\n";
  }
  return out;
}

// A pair that does not agree, or a report line that cannot be read: one line, and the whole disk
// read from the drive (the image is the disk's, not what the pair holds).
TEST_F(Partial, APairThatDisagreesIsOneLineAndTheWholeDiskIsRead) {
  const Bytes source = MakeAtr(density_sd, {20});
  MakePartial(source);
  // A kill between the two renames of a later reading: its report beside this image.
  ASSERT_EQ(Rescue("unplug=301", {"--discard-partial"}).Status, 3);
  const std::string later = ReadText(File("disk.partial.txt"));
  ASSERT_NE(later.find("good: 1-19,21-300\n"), std::string::npos) << later;
  Bytes changed = PartialImage;
  changed[SectorPlace(density_sd, 100) + 5] ^= 0x40;
  struct TCase {
    const char* Name;
    Bytes Image;
    std::string Report;
    std::string Why;
  };
  const auto lineOf = [this](const std::string& start) {
    const Lines lines = SplitLines(PartialReport);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind(start, 0) == 0) return std::to_string(i + 1);
    }
    return std::string("?");
  };
  const std::string kSha = "the image is not the one its report describes (its SHA-256 differs)";
  const TCase cases[] = {
      {"one byte changed", changed, PartialReport, kSha},
      {"a report newer than its image", PartialImage, later, kSha},
      {"every sector called good", PartialImage,
       WithLine(WithLine(WithLine(PartialReport, "good:", "good: 1-720"), "empty:", "empty: -"),
                "not read:", "not read: -"),
       "sector 20 is good in its report but only zeros in the image"},
      {"a sector called empty that is not", PartialImage,
       WithLine(WithLine(PartialReport, "good:", "good: 1-19,21-29,31-136"),
                "empty:", "empty: 20,30"),
       "sector 30 is empty in its report but not zeros in the image"},
      {"an empty format line", PartialImage, WithLine(PartialReport, "Format:", "Format:"),
       "line " + lineOf("Format:") + " (its format line cannot be read)"},
      {"a SHA-256 line cut short", PartialImage,
       WithLine(PartialReport, "SHA-256:", "SHA-256:       0123abcd"),
       "line " + lineOf("SHA-256:") + " (its SHA-256 line cannot be read)"},
      {"an identity line edited", PartialImage,
       Replaced(PartialReport, "Identity:      1 ", "Identity:      1 x"),
       "line " + lineOf("Identity:") + " (its identity line cannot be read)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    for (const char* name : {"disk.atr", "disk.txt", "disk.png"}) fs::remove(File(name));
    WriteBytes(File("disk.partial.atr"), c.Image);
    WriteBytes(File("disk.partial.txt"), Bytes(c.Report.begin(), c.Report.end()));
    const TRun run = Rescue("", {"--resume"});
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(ReadBytes(File("disk.atr")), source);
    EXPECT_NE(run.Err.find("Can't resume from " + PartialPath() + ": " + c.Why + "\n"),
              std::string::npos)
        << run.Err;
  }
}

// Another disk in the drive: one line, nothing read and nothing changed. The right one: the
// report of the image says it was resumed, from which file, and both sittings.
TEST_F(Partial, AResumeReadsTheDisksIdentityFirst) {
  const Bytes source = MakeAtr(density_sd);
  MakePartial(source);
  Bytes other = source;
  other[SectorPlace(density_sd, 2) + 9] ^= 0x01;
  WriteBytes(File("other.atr"), other);
  const TRun refused =
      Run({"rescue", "--interface", Virtual(File("other.atr")), "--out", "disk.atr", "--resume"});
  EXPECT_EQ(refused.Status, 4) << refused.Err;
  EXPECT_NE(refused.Err.find("the disk in D1 is not the one of " + PartialPath() +
                             " (sector 2 differs)\n"),
            std::string::npos)
      << refused.Err;
  EXPECT_FALSE(fs::exists(File("disk.atr")));
  EXPECT_FALSE(fs::exists(File("disk.txt")));
  ExpectPartialKept();

  const TRun resumed = Rescue("", {"--resume"});
  EXPECT_EQ(resumed.Status, 0) << resumed.Err;
  EXPECT_EQ(ReadBytes(File("disk.atr")), source);
  const Lines report = SplitLines(ReadText(File("disk.txt")));
  const auto field = [&report](const std::string& name) {
    for (const std::string& line : report) {
      if (line.rfind(name + ":", 0) == 0) return line.substr(15);
    }
    return std::string();
  };
  EXPECT_EQ(field("Resumed"), "from disk.partial.atr");
  // "2027-01-04T10:46:50Z 0.4 s, 2027-01-04T10:46:51Z 1.2 s": the first sitting's start is the
  // partial report's, the second's this report's own.
  const std::string sittings = field("Sittings");
  const std::string first = PartialReport.substr(PartialReport.find("Started:") + 15, 20);
  EXPECT_EQ(sittings.rfind(first + " ", 0), 0u) << sittings;
  const size_t comma = sittings.find(", ");
  ASSERT_NE(comma, std::string::npos) << sittings;
  EXPECT_EQ(sittings.substr(comma + 2, 21), field("Started") + " ") << sittings;
  EXPECT_EQ(sittings.substr(sittings.size() - 2), " s");
}

}  // namespace
