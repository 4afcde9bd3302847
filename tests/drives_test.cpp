// Drives D1 to D4 and a series of disks, end to end: the real program on the virtual interface
// with several drives on its bus, each read by its key in the menu and by --drive N; the names
// of a series; a series of disks changed by the virtual drive, ended by a signal between two
// disks or during one.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/SeriesPattern.h"
#include "tests/support/ProgramFixture.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Bytes;
using testsupport::density_dd;
using testsupport::density_ed;
using testsupport::density_sd;
using testsupport::Lines;
using testsupport::MakeAtr;
using testsupport::ReadBytes;
using testsupport::ReadText;
using testsupport::TDensity;
using testsupport::TRun;
using testsupport::WriteBytes;

size_t Count(const Lines& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The report's line that names the drive.
std::string DriveField(size_t n) { return "Drive:         D" + std::to_string(n); }

// ---- the names of a series ----

TEST(SeriesPattern, OneNumberAsPrintfWouldWriteIt) {
  struct {
    const char* Pattern;
    const char* Seventh;
    const char* Longer;  // a number wider than the width
  } const good[] = {
      {"disk-%d.atr", "disk-7.atr", "disk-1234.atr"},
      {"disk-%03d.atr", "disk-007.atr", "disk-1234.atr"},
      {"%3d", "  7", "1234"},
      {"a/b%1d", "a/b7", "a/b1234"},
  };
  for (const auto& c : good) {
    app::TSeriesPattern pattern;
    std::string error;
    ASSERT_TRUE(app::ReadSeriesPattern(c.Pattern, pattern, error)) << c.Pattern << ": " << error;
    EXPECT_EQ(pattern.Name(7), c.Seventh);
    EXPECT_EQ(pattern.Name(1234), c.Longer);
  }
  // Anything else printf would read is refused, named in the one line.
  for (const char* bad :
       {"disk.atr", "disk-%s.atr", "disk-%d-%d.atr", "disk-%%d.atr", "disk-%x.atr", "disk-%n.atr",
        "disk-%-3d.atr", "disk-%0d.atr", "disk-%10d.atr", "disk-%", "disk-%ld.atr", "%d%"}) {
    app::TSeriesPattern pattern;
    std::string error;
    EXPECT_FALSE(app::ReadSeriesPattern(bad, pattern, error)) << bad;
    EXPECT_TRUE(Has(error, bad)) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

// ---- several drives, each read by key and by --drive N ----

struct TBusCase {
  const char* Name;
  std::vector<TDensity> Drives;    // D1, D2, ...: the disk in each
  std::vector<bool> There;         // whether the drive is on the bus (missing: true)
  std::vector<std::string> Kinds;  // drive= of each; a DD disk needs percom (the program
                                   // reads a drive without PERCOM as SD or ED)
};

class Bus : public testsupport::Program, public ::testing::WithParamInterface<TBusCase> {
 protected:
  // The virtual interface with each drive of the case on its own disk (sector bytes differ by
  // density and by the drive's number, so that a disk of another drive never matches).
  std::string Interface() {
    const TBusCase& c = GetParam();
    std::string spec = "virtual:pace=fast";
    for (size_t i = 0; i < c.Drives.size(); ++i) {
      const std::string prefix = "d" + std::to_string(i + 1) + ".";
      const bool there = i >= c.There.size() || c.There[i];
      if (!there) {
        spec += "," + prefix + "drive=none";
        continue;
      }
      WriteBytes(File(Source(i)), Disk(i));
      spec += "," + prefix + "image=" + File(Source(i)).string();
      if (i < c.Kinds.size() && !c.Kinds[i].empty()) spec += "," + prefix + "drive=" + c.Kinds[i];
    }
    return spec;
  }
  static std::string Source(size_t i) { return "source" + std::to_string(i + 1) + ".atr"; }
  Bytes Disk(size_t i) const {
    // Empty sectors of its own make every drive's disk another.
    return MakeAtr(GetParam().Drives[i], {static_cast<uint16_t>(10 + i)});
  }
  bool There(size_t i) const { return i >= GetParam().There.size() || GetParam().There[i]; }
};

void PrintTo(const TBusCase& c, std::ostream* os) { *os << c.Name; }

const char* DensityText(TDensity density) {
  return density == density_ed ? "ED" : density == density_dd ? "DD" : "SD";
}

// The menu lists the drives found with their formats; the key of each reads its disk, and the
// key of a drive that is not there does nothing.
TEST_P(Bus, EveryDriveIsReadByItsKey) {
  const TBusCase& c = GetParam();
  const std::string interface = Interface();
  for (size_t i = 0; i < c.Drives.size(); ++i) {
    if (!There(i)) continue;
    SCOPED_TRACE("D" + std::to_string(i + 1));
    const std::string out = "key" + std::to_string(i + 1) + ".atr";
    // The keys of the drives not there first: they must leave the menu as it was.
    std::string keys;
    for (size_t j = 0; j < c.Drives.size(); ++j) {
      if (!There(j)) keys += std::to_string(j + 1);
    }
    keys += std::to_string(i + 1) + "\r";
    const TRun run = Headless(interface, {"--save-as", out}, keys);
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(ReadBytes(File(out)), Disk(i)) << run.Err;
    const Lines lines = run.ErrLines();
    for (size_t j = 0; j < c.Drives.size(); ++j) {
      const std::string d = "D" + std::to_string(j + 1);
      EXPECT_EQ(Count(lines, d + ": found. " + DensityText(c.Drives[j])), There(j) ? 1u : 0u)
          << d << "\n"
          << run.Err;
      if (j > 0) {
        EXPECT_EQ(Count(lines, "Checking for " + d + ": found."), There(j) ? 1u : 0u) << run.Err;
      }
    }
    // One rescue: the drive asked for, nothing started by the keys of the others.
    EXPECT_EQ(Count(lines, "Press ENTER to START."), 1u) << run.Err;
    EXPECT_TRUE(Has(ReadText(File("key" + std::to_string(i + 1) + ".txt")), DriveField(i + 1)));
  }
}

TEST_P(Bus, EveryDriveIsReadByDriveN) {
  const TBusCase& c = GetParam();
  const std::string interface = Interface();
  for (size_t i = 0; i < c.Drives.size(); ++i) {
    SCOPED_TRACE("D" + std::to_string(i + 1));
    const std::string out = "batch" + std::to_string(i + 1) + ".atr";
    const TRun run = Batch(interface, {"--out", out, "--drive", std::to_string(i + 1)});
    if (!There(i)) {
      EXPECT_EQ(run.Status, 3) << run.Err;
      EXPECT_TRUE(Has(run.Err, "pelmo: no drive answered as D" + std::to_string(i + 1))) << run.Err;
      EXPECT_FALSE(fs::exists(File(out)));
      continue;
    }
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(ReadBytes(File(out)), Disk(i)) << run.Err;
    // Only the drive read is asked for beside D1.
    for (size_t j = 1; j < c.Drives.size(); ++j) {
      EXPECT_EQ(Has(run.Err, "Checking for D" + std::to_string(j + 1)), j == i) << run.Err;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Drives, Bus,
    ::testing::Values(TBusCase{"two", {density_sd, density_ed}, {}, {"", "percom"}},
                      TBusCase{"four",
                               {density_sd, density_ed, density_dd, density_sd},
                               {},
                               {"", "", "percom", ""}},
                      TBusCase{"d2_missing",
                               {density_sd, density_ed, density_dd},
                               {true, false, true},
                               {"", "", "percom"}},
                      TBusCase{"d1_missing", {density_sd, density_ed}, {false, true}, {}}),
    [](const auto& info) { return std::string(info.param.Name); });

// ---- a series ----

class Series : public testsupport::Program {
 protected:
  // Starts `pelmo rescue --series` on D2 with the disks given, changed after change seconds.
  pid_t StartSeries(const std::vector<Bytes>& disks, const std::string& more) {
    std::string list;
    for (size_t i = 0; i < disks.size(); ++i) {
      const std::string name = "source" + std::to_string(i + 1) + ".atr";
      WriteBytes(File(name), disks[i]);
      list += (i == 0 ? "" : "+") + File(name).string();
    }
    fs::create_directory(File("out"));
    std::vector<std::string> args = {
        "rescue",      "--series",
        "--drive",     "2",
        "--out",       File("out/disk-%03d.atr").string(),
        "--interface", "virtual:" + more + ",d2.disks=" + list + ",d2.change=0.3"};
    // What an earlier run left there must never be taken for this one's lines.
    fs::remove(File("err.txt"));
    return Start(args, "");
  }

  // Waits until stderr holds text count times (or the deadline passes).
  void WaitFor(const std::string& text, size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    for (;;) {
      const std::string err = ReadText(File("err.txt"));
      size_t found = 0;
      for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) {
        ++found;
      }
      if (found >= count) return;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no " << count << " x \"" << text << "\" in time:\n" << err;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::string Out(int n) const {
    char name[32];
    std::snprintf(name, sizeof name, "out/disk-%03d", n);
    return File(name).string();
  }
};

constexpr const char* kNextDisk = "pelmo: take the disk out of D2 and put the next one in";

// Three disks into three files without a key typed: the drive's door opens and closes between
// them; Ctrl-C while the series waits for a fourth ends it with the summary, exit 0 when every
// disk was read whole and the highest status of the disks else.
TEST_F(Series, ThreeDisksIntoThreeFilesThenCtrlC) {
  struct {
    const char* Faults;
    int Status;
    unsigned Bad;
  } const cases[] = {{"", 0, 0}, {",d2.bad=5", 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Faults);
    fs::remove_all(File("out"));
    const std::vector<Bytes> disks = {MakeAtr(density_sd, {7}), MakeAtr(density_ed),
                                      MakeAtr(density_sd, {8, 9})};
    const pid_t pid = StartSeries(disks, std::string("pace=fast,drive=none") + c.Faults);
    WaitFor(kNextDisk, 3);
    ::kill(pid, SIGINT);
    const TRun run = Wait(pid);
    EXPECT_EQ(run.Status, c.Status) << run.Err;
    const Lines lines = run.ErrLines();
    for (int n = 1; n <= 3; ++n) {
      const std::set<uint16_t> bad = c.Bad == 0 ? std::set<uint16_t>{} : std::set<uint16_t>{5};
      const TDensity density = n == 2 ? density_ed : density_sd;
      EXPECT_EQ(ReadBytes(Out(n) + ".atr"), testsupport::Without(disks[n - 1], density, bad)) << n;
      EXPECT_TRUE(Has(ReadText(Out(n) + ".txt"), DriveField(2))) << n;
      EXPECT_TRUE(fs::exists(Out(n) + ".png")) << n;
      EXPECT_EQ(Count(lines, "pelmo: D2: disk " + std::to_string(n) + " into " + Out(n) + ".atr"),
                1u)
          << run.Err;
    }
    EXPECT_FALSE(fs::exists(Out(4) + ".atr"));
    ASSERT_GE(lines.size(), 4u);
    const std::string bad = std::to_string(c.Bad) + " bad";
    EXPECT_EQ(Lines(lines.end() - 4, lines.end()),
              (Lines{"pelmo: series: 3 disks",
                     "  " + Out(1) + ".atr: " + std::to_string(720 - c.Bad) +
                         " of 720 sectors read, " + bad,
                     "  " + Out(2) + ".atr: " + std::to_string(1040 - c.Bad) +
                         " of 1040 sectors read, " + bad,
                     "  " + Out(3) + ".atr: " + std::to_string(720 - c.Bad) +
                         " of 720 sectors read, " + bad}))
        << run.Err;
  }
}

// The same disk read twice in a row (left in the drive): the second image is kept under a name
// that says so, the line asks whether it is the same disk, and the summary tells; the next disk
// goes on under its own number.
TEST_F(Series, TheSameDataAsTheDiskBeforeIsKeptUnderANameThatSaysSo) {
  const Bytes first = MakeAtr(density_sd, {7});
  const Bytes second = MakeAtr(density_sd, {8});
  const pid_t pid = StartSeries({first, second, second, first}, "pace=fast,drive=none");
  WaitFor(kNextDisk, 4);
  ::kill(pid, SIGINT);
  const TRun run = Wait(pid);
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(ReadBytes(Out(2) + ".atr"), second);
  EXPECT_FALSE(fs::exists(Out(3) + ".atr"));
  EXPECT_EQ(ReadBytes(Out(3) + ".same.atr"), second);
  EXPECT_TRUE(Has(ReadText(Out(3) + ".same.txt"), "Image:         disk-003.same.atr"));
  EXPECT_EQ(ReadBytes(Out(4) + ".atr"), first);
  const Lines lines = run.ErrLines();
  EXPECT_EQ(Count(lines, "Same disk as disk-002? Its data are the same: the image goes to " +
                             Out(3) + ".same.atr."),
            1u)
      << run.Err;
  EXPECT_EQ(Count(lines, "  " + Out(3) +
                             ".same.atr: 720 of 720 sectors read, 0 bad, the same data as the "
                             "disk before"),
            1u)
      << run.Err;
}

// ENTER typed on the terminal while a disk is read is no answer to the wait that follows: with
// the disk never taken out, the series reads it once and waits until Ctrl-C.
TEST_F(Series, EnterTypedDuringAReadingIsNotTheNextDisk) {
  int terminal = -1;
  int side = -1;
  ASSERT_EQ(::openpty(&terminal, &side, nullptr, nullptr, nullptr), 0);
  WriteBytes(File("source.atr"), MakeAtr(density_sd));
  fs::create_directory(File("out"));
  const std::string trace = File("trace.txt").string();
  testsupport::TChild child;
  child.InFd = side;
  const pid_t pid = Start({"rescue", "--series", "--out", File("out/disk-%03d.atr").string(),
                           "--interface", Virtual(File("source.atr"), "latency=2,trace=" + trace)},
                          "", child);
  ::close(side);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The read command of sector 100 ($0064): the disk is being read.
  while (ReadText(trace).find(" frame-taken 31 52 64 00 ") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(::write(terminal, "\r", 1), 1);
  WaitFor("take the disk out of D1", 1);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ::kill(pid, SIGINT);
  const TRun run = Wait(pid);
  ::close(terminal);
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_TRUE(Has(run.Err, "pelmo: series: 1 disk\n")) << run.Err;
  EXPECT_TRUE(fs::exists(Out(1) + ".atr"));
  EXPECT_FALSE(fs::exists(Out(2) + ".atr"));
  EXPECT_FALSE(fs::exists(Out(2) + ".same.atr"));
}

// A series started again goes on after the names it wrote; --overwrite begins at 1 again.
TEST_F(Series, NamesTakenArePassedBy) {
  fs::create_directory(File("out"));
  WriteBytes(Out(1) + ".atr", {1, 2, 3});
  const std::vector<Bytes> disks = {MakeAtr(density_sd)};
  const pid_t pid = StartSeries(disks, "pace=fast,drive=none");
  WaitFor(kNextDisk, 1);
  ::kill(pid, SIGTERM);
  const TRun run = Wait(pid);
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(ReadBytes(Out(1) + ".atr"), (Bytes{1, 2, 3}));
  EXPECT_EQ(ReadBytes(Out(2) + ".atr"), disks[0]);
}

// Ctrl-C while a disk is read ends the series as an interrupted rescue: what was read is in the
// partial image, the image itself is not written, exit 5.
TEST_F(Series, CtrlCDuringADiskEndsItAsAnInterruptedRescue) {
  const std::vector<Bytes> disks = {MakeAtr(density_sd), MakeAtr(density_sd)};
  // At the wire's own pace a disk takes a minute: time enough to stop it.
  const pid_t pid = StartSeries(disks, "pace=wire,drive=none");
  WaitFor("tracks:40", 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ::kill(pid, SIGINT);
  const TRun run = Wait(pid);
  EXPECT_EQ(run.Status, 5) << run.Err;
  EXPECT_FALSE(fs::exists(Out(1) + ".atr"));
  const Bytes partial = ReadBytes(Out(1) + ".partial.atr");
  ASSERT_EQ(partial.size(), disks[0].size());
  EXPECT_TRUE(std::equal(partial.begin(), partial.begin() + 16 + 128, disks[0].begin()));
  const Lines lines = run.ErrLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "pelmo: series: 1 disk");
  EXPECT_TRUE(lines.back().starts_with("  " + Out(1) + ".atr: ")) << run.Err;
  EXPECT_TRUE(lines.back().ends_with(", interrupted")) << run.Err;
}

// A pattern that is no series, and the options of a series used wrong: one line, exit 2, and
// no interface opened.
TEST_F(Series, BadPatternsAndDrivesAreUsageErrors) {
  struct {
    std::vector<std::string> Args;
    const char* Says;
  } const cases[] = {
      {{"--series", "--out", "disk.atr"}, "no %d in the name"},
      {{"--series", "--out", "disk-%s.atr"}, "\"%s\" is not %d"},
      {{"--series", "--out", "disk-%d-%d.atr"}, "more than one %"},
      {{"--series", "--out", "nowhere/disk-%d.atr"}, "does not exist"},
      {{"--out", "disk.atr", "--drive", "5"}, "bad value \"5\" for --drive"},
      {{"--out", "disk.atr", "--drive", "0"}, "bad value \"0\" for --drive"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"rescue", "--interface",
                                     "virtual:pace=fast,trace=" + File("trace.txt").string()};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    const TRun run = Run(args);
    EXPECT_NE(run.Status, 0) << c.Says;
    EXPECT_TRUE(Has(run.Err, c.Says)) << run.Err;
    EXPECT_FALSE(fs::exists(File("trace.txt"))) << c.Says;
  }
}

}  // namespace
