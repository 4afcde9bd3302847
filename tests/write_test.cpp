// Writing an image back to a disk, end to end: the real program as the write command, and the
// headless program's W, on the virtual drive (pace=fast). What reached the disk is what the
// drive's save= file holds, and what a rescue of that disk reads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/DosImages.h"
#include "tests/support/ProgramFixture.h"

namespace {

using namespace testsupport;

// A disk of density written before: every data byte $E5, nothing like MakeAtr's sectors.
Bytes OldDisk(TDensity density) {
  Bytes disk = MakeAtr(density);
  std::fill(disk.begin() + 16, disk.end(), 0xE5);
  return disk;
}

const Bytes kSd = MakeAtr(density_sd);

// image with sectors of other in their places.
Bytes Mixed(Bytes image, const Bytes& other, TDensity density, const std::vector<uint16_t>& from) {
  for (uint16_t n : from) {
    const auto at = static_cast<std::ptrdiff_t>(SectorPlace(density, n));
    std::copy_n(other.begin() + at, SectorLength(density, n), image.begin() + at);
  }
  return image;
}

std::vector<uint16_t> Range(uint16_t first, uint16_t last) {
  std::vector<uint16_t> sectors;
  for (uint16_t n = first; n <= last; ++n) sectors.push_back(n);
  return sectors;
}

bool HasLine(const TRun& run, const std::string& part) {
  return run.Err.find(part) != std::string::npos;
}

class WriteProgram : public Program {
 protected:
  // The virtual drive on the disk in disk.atr (or a blank one for blank=), saving what is
  // written to it there, with a trace.
  std::string Drive(const std::string& keys) const {
    std::string spec = "virtual:pace=fast,save=" + File("disk.atr").string() +
                       ",trace=" + File("trace.txt").string();
    if (keys.find("blank=") == std::string::npos) spec += ",image=" + File("disk.atr").string();
    if (!keys.empty()) spec += "," + keys;
    return spec;
  }

  TRun Write(const std::string& image, const std::string& keys, std::vector<std::string> more) {
    std::vector<std::string> args = {"write", image, "--interface", Drive(keys)};
    args.insert(args.end(), more.begin(), more.end());
    return Run(args);
  }

  // The commands the drive took that change a disk: writes, PERCOM set, formats.
  std::string Changes() const {
    std::string changes;
    for (char taken : FramesTaken(File("trace.txt"))) {
      // An XF551's commands at its speed carry bit 7.
      const char c = static_cast<char>(taken & 0x7F);
      if (c == 'W' || c == 'P' || c == 'O' || c == '!' || c == '"') changes += c;
    }
    return changes;
  }
  size_t Writes() const {
    const std::string changes = Changes();
    return static_cast<size_t>(std::count(changes.begin(), changes.end(), 'W'));
  }
};

struct TRoundTrip {
  const char* Name;
  TDensity Density;
  std::string Keys;       // the drive and its disk: blank= or the old disk of Old
  TDensity Old;           // the disk's density before, when it is not blank
  bool Format;            // --format
  std::string Formatted;  // the commands the format took
};

class WriteRoundTrip : public WriteProgram, public ::testing::WithParamInterface<TRoundTrip> {};

// The disk holds the image byte for byte, as the drive saves it and as a rescue reads it back.
TEST_P(WriteRoundTrip, DiskHoldsTheImageByteForByte) {
  const TRoundTrip& c = GetParam();
  const Bytes image = MakeAtr(c.Density);
  WriteBytes(File("image.atr"), image);
  if (c.Keys.find("blank=") == std::string::npos) WriteBytes(File("disk.atr"), OldDisk(c.Old));
  std::vector<std::string> more = {"--verify"};
  if (c.Format) more.emplace_back("--format");
  // A blank disk is written without the question; an old one needs the yes.
  if (c.Keys.find("blank=") == std::string::npos) more.emplace_back("--yes");
  const TRun run = Write("image.atr", c.Keys, more);
  ASSERT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(ReadBytes(File("disk.atr")), image);
  const size_t sectors = GeometryOf(c.Density).Total();
  EXPECT_EQ(Changes(), c.Formatted + std::string(sectors, 'W'));
  EXPECT_TRUE(HasLine(
      run, std::to_string(sectors) + " of " + std::to_string(sectors) + " sectors written to D1"))
      << run.Err;
  EXPECT_TRUE(HasLine(run, std::to_string(sectors) + " verified")) << run.Err;

  const std::string drive = c.Keys.find("drive=percom") != std::string::npos  ? "drive=percom"
                            : c.Keys.find("drive=xf551") != std::string::npos ? "drive=xf551"
                                                                              : "";
  const TRun rescue =
      Batch(Virtual(File("disk.atr"), drive), {"--out", "back.atr", "--no-report", "--no-picture"});
  ASSERT_EQ(rescue.Status, 0) << rescue.Err;
  EXPECT_EQ(ReadBytes(File("back.atr")), image);
}

INSTANTIATE_TEST_SUITE_P(
    Disks, WriteRoundTrip,
    ::testing::Values(
        TRoundTrip{"sd_blank", density_sd, "blank=SD", density_sd, true, "!"},
        TRoundTrip{"ed_blank_1050", density_ed, "blank=SD", density_sd, true, "\""},
        TRoundTrip{"dd_blank_percom", density_dd, "blank=SD,drive=percom", density_sd, true, "O!"},
        TRoundTrip{"ed_over_sd_percom", density_ed, "drive=percom", density_sd, true, "O!"},
        TRoundTrip{"sd_matching", density_sd, "", density_sd, false, ""},
        TRoundTrip{"ed_matching", density_ed, "", density_ed, false, ""},
        TRoundTrip{"dd_matching", density_dd, "drive=percom", density_dd, false, ""},
        // Two sides of DD: the PERCOM block set to them, then the format.
        TRoundTrip{"qd_blank_percom", density_qd, "blank=SD,drive=percom", density_sd, true, "O!"},
        TRoundTrip{"qd_over_dd_xf551", density_qd, "drive=xf551", density_dd, true, "O!"}),
    [](const auto& info) { return std::string(info.param.Name); });

struct TRefusal {
  const char* Name;
  TDensity Image;
  std::string Keys;
  bool Format;
  std::vector<std::string> Said;  // parts of the lines that say why
  std::string Changes;            // what the drive was asked to do to the disk
};

class WriteRefused : public WriteProgram, public ::testing::WithParamInterface<TRefusal> {};

// A disk that cannot take the image as it stands ends the command with 6 before any sector is
// written; unless a format was tried, the disk is as it was.
TEST_P(WriteRefused, EndsWithSixBeforeAnySectorIsWritten) {
  const TRefusal& c = GetParam();
  WriteBytes(File("image.atr"), MakeAtr(c.Image));
  const Bytes old = OldDisk(density_sd);
  WriteBytes(File("disk.atr"), old);
  const TRun run = Write(
      "image.atr", c.Keys,
      c.Format ? std::vector<std::string>{"--format", "--yes"} : std::vector<std::string>{"--yes"});
  EXPECT_EQ(run.Status, 6) << run.Err;
  for (const std::string& part : c.Said) EXPECT_TRUE(HasLine(run, part)) << part << "\n" << run.Err;
  EXPECT_EQ(Changes(), c.Changes);
  if (c.Changes.empty()) {
    EXPECT_EQ(ReadBytes(File("disk.atr")), old);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Disks, WriteRefused,
    ::testing::Values(
        TRefusal{"protected",
                 density_sd,
                 "protect=1",
                 false,
                 {"The disk in D1 is write-protected: nothing written."},
                 ""},
        TRefusal{"protected_format",
                 density_sd,
                 "protect=1",
                 true,
                 {"pelmo: the disk in D1 is write-protected; nothing written"},
                 ""},
        TRefusal{"other_format",
                 density_ed,
                 "",
                 false,
                 {"the disk in D1 is SD (720 sectors of 128 bytes), the image ED (1040 sectors of "
                  "128 bytes); nothing written (add --format"},
                 ""},
        TRefusal{"format_finds_bad",
                 density_sd,
                 "wbad=17/300",
                 true,
                 {"The format found 2 bad sectors: 17, 300. Nothing written."},
                 "!"},
        TRefusal{"dd_without_percom",
                 density_dd,
                 "",
                 true,
                 {"The drive has no PERCOM: it cannot format DD. Nothing written."},
                 ""}),
    [](const auto& info) { return std::string(info.param.Name); });

// A disk of flavour with n files on it.
Bytes DosDisk(TDosFlavour flavour, int n,
              const sio::TDiskGeometry& geometry = sio::kSingleDensity) {
  std::vector<TDiskFile> files;
  files.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    files.push_back({"FILE" + std::to_string(i) + ".DAT", Pattern(300, static_cast<uint8_t>(i))});
  }
  return MakeDosImage(flavour, geometry, files).File;
}

// A formatted SD disk that nothing was written to: every sector zeros.
Bytes ZeroDisk() {
  std::set<uint16_t> all;
  for (uint16_t n = 1; n <= 720; ++n) all.insert(n);
  return MakeAtr(density_sd, all);
}

// A disk of zeros but for one byte in sector n.
Bytes OneByteIn(uint16_t n) {
  Bytes disk = ZeroDisk();
  disk[SectorPlace(density_sd, n) + 5] = 0x41;
  return disk;
}

struct THeld {
  const char* Name;
  Bytes Disk;
  bool Format;
  std::string What;  // what the line says the disk holds
  std::string Keys;  // the drive's
};

class WriteHeld : public WriteProgram, public ::testing::WithParamInterface<THeld> {};

// Without a terminal and without --yes, a disk whose boot sector or directory holds data is
// refused with 6 before anything changes it (no format either), the line saying what it holds.
TEST_P(WriteHeld, IsRefusedWithoutATerminalNamingWhatItHolds) {
  const THeld& c = GetParam();
  WriteBytes(File("image.atr"), kSd);
  WriteBytes(File("disk.atr"), c.Disk);
  const TRun run =
      Write("image.atr", c.Keys,
            c.Format ? std::vector<std::string>{"--format"} : std::vector<std::string>{});
  EXPECT_EQ(run.Status, 6) << run.Err;
  ASSERT_FALSE(run.ErrLines().empty());
  EXPECT_EQ(run.ErrLines().back(), "pelmo: The disk in D1 holds data (" + c.What +
                                       "); nothing written (no terminal to ask: --yes writes "
                                       "over it)");
  EXPECT_EQ(Changes(), "");
  EXPECT_EQ(ReadBytes(File("disk.atr")), c.Disk);
}

INSTANTIATE_TEST_SUITE_P(
    Disks, WriteHeld,
    ::testing::Values(
        THeld{"dos2", DosDisk(flavour_dos20, 12), false, "Atari DOS 2.0S directory, 12 files", ""},
        THeld{"dos2_format", DosDisk(flavour_dos20, 1), true, "Atari DOS 2.0S directory, 1 file",
              ""},
        THeld{"sparta", DosDisk(flavour_sparta, 3), true, "SpartaDOS 2.x/3.x directory, 3 files",
              ""},
        // Sectors of 256 bytes, the first three of 128.
        THeld{"mydos_dd", DosDisk(flavour_mydos, 5, sio::kDoubleDensity), true,
              "MyDOS directory, 5 files", "drive=percom"},
        THeld{"boot_disk", MakeAtr(density_sd), false,
              "not a DOS disk: its boot sector loads 128 sectors at $2F22 (init $493C)", ""},
        THeld{"one_directory_byte", OneByteIn(366), true, "no DOS; data in sector 366", ""}),
    [](const auto& info) { return std::string(info.param.Name); });

// A disk that reads as zeros holds nothing: it is written without a question.
TEST_F(WriteProgram, ZeroDiskIsWrittenWithoutAQuestion) {
  WriteBytes(File("image.atr"), kSd);
  WriteBytes(File("disk.atr"), ZeroDisk());
  const TRun run = Write("image.atr", "", {});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_FALSE(HasLine(run, "holds data")) << run.Err;
  EXPECT_EQ(ReadBytes(File("disk.atr")), kSd);
}

struct TAnswer {
  const char* Name;
  std::string Typed;
  int Status;
};

class WriteAsked : public WriteProgram, public ::testing::WithParamInterface<TAnswer> {};

// On a terminal the question is asked; only a yes writes, anything else keeps the disk.
TEST_P(WriteAsked, OnATerminalOnlyAYesWrites) {
  const TAnswer& c = GetParam();
  WriteBytes(File("image.atr"), kSd);
  const Bytes old = DosDisk(flavour_dos20, 12);
  WriteBytes(File("disk.atr"), old);
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  // The terminal holds the line until the program reads it.
  ASSERT_EQ(::write(master, c.Typed.data(), c.Typed.size()), static_cast<ssize_t>(c.Typed.size()));
  TChild child;
  child.InFd = terminal;
  const TRun run = Run({"write", "image.atr", "--format", "--interface", Drive("")}, "", child);
  ::close(terminal);
  ::close(master);
  EXPECT_EQ(run.Status, c.Status) << run.Err;
  EXPECT_TRUE(HasLine(run,
                      "pelmo: The disk in D1 holds data (Atari DOS 2.0S directory, 12 files): "
                      "overwrite it? [y/N] "))
      << run.Err;
  if (c.Status == 0) {
    EXPECT_EQ(ReadBytes(File("disk.atr")), kSd);
  } else {
    EXPECT_TRUE(HasLine(run, "pelmo: the disk in D1 is kept as it is; nothing written")) << run.Err;
    EXPECT_EQ(Changes(), "");
    EXPECT_EQ(ReadBytes(File("disk.atr")), old);
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, WriteAsked,
                         ::testing::Values(TAnswer{"y", "y\n", 0}, TAnswer{"yes", " Yes\n", 0},
                                           TAnswer{"enter", "\n", 6}, TAnswer{"n", "n\n", 6},
                                           TAnswer{"other", "maybe y\n", 6}),
                         [](const auto& info) { return std::string(info.param.Name); });

// A sector whose write fails is tried once more after the recovery, then listed and counted;
// every other sector is written.
TEST_F(WriteProgram, FailingSectorsAreTriedTwiceListedAndCounted) {
  const Bytes image = MakeAtr(density_sd);
  const Bytes old = OldDisk(density_sd);
  WriteBytes(File("image.atr"), image);
  WriteBytes(File("disk.atr"), old);
  const TRun run = Write("image.atr", "wbad=17/300", {"--yes"});
  EXPECT_EQ(run.Status, 1) << run.Err;
  EXPECT_TRUE(HasLine(run, "Write failed: sector 17 (ERROR)")) << run.Err;
  EXPECT_TRUE(HasLine(run, "Write failed: sector 300 (ERROR)")) << run.Err;
  EXPECT_TRUE(HasLine(run, "718 of 720 sectors written to D1, 2 failed: 17,300")) << run.Err;
  EXPECT_EQ(Writes(), 722u);
  EXPECT_EQ(ReadBytes(File("disk.atr")), Mixed(image, old, density_sd, {17, 300}));
}

// A drive that keeps a wrong byte and reports success: only --verify finds it.
TEST_F(WriteProgram, VerifyCatchesASectorStoredWrong) {
  WriteBytes(File("image.atr"), MakeAtr(density_sd));
  WriteBytes(File("disk.atr"), OldDisk(density_sd));
  const TRun unverified = Write("image.atr", "wcorrupt=30", {"--yes"});
  EXPECT_EQ(unverified.Status, 0) << unverified.Err;

  WriteBytes(File("disk.atr"), OldDisk(density_sd));
  const TRun verified = Write("image.atr", "wcorrupt=30", {"--verify", "--yes"});
  EXPECT_EQ(verified.Status, 1) << verified.Err;
  EXPECT_TRUE(HasLine(verified, "Verify: sector 30 differs from byte 0 on")) << verified.Err;
  EXPECT_TRUE(HasLine(verified, "720 of 720 sectors written to D1; 719 verified, 1 differ: 30"))
      << verified.Err;
}

// A disk that takes no write at all (one never formatted) is given up after a run of failures.
TEST_F(WriteProgram, BlankDiskWithoutFormatIsGivenUpAfterARunOfFailures) {
  WriteBytes(File("image.atr"), MakeAtr(density_sd));
  const TRun run = Write("image.atr", "blank=SD", {});
  EXPECT_EQ(run.Status, 1) << run.Err;
  EXPECT_TRUE(HasLine(run, "the disk may need formatting (--format)")) << run.Err;
  EXPECT_EQ(Writes(), 16u);
}

// Every sector from 1 to last whose number ends in 0, 2, 5 or 7: four in ten.
std::string FourInTen(uint16_t last) {
  std::string list;
  for (uint16_t n = 1; n <= last; ++n) {
    if (n % 5 == 0 || n % 5 == 2) list += (list.empty() ? "" : "/") + std::to_string(n);
  }
  return list;
}

std::vector<uint16_t> Without(std::vector<uint16_t> sectors, const std::vector<uint16_t>& out) {
  std::erase_if(sectors,
                [&](uint16_t n) { return std::find(out.begin(), out.end(), n) != out.end(); });
  return sectors;
}

struct TStopped {
  const char* Name;
  std::string Keys;
  int Status;
  uint16_t Last;                // the last sector tried
  std::vector<uint16_t> Fails;  // the sectors among them that the disk did not take
  std::string Said;             // the summary line
};

class WriteStopped : public WriteProgram, public ::testing::WithParamInterface<TStopped> {};

// A writing that ends before the last sector (the interface pulled out, the drive gone silent,
// the disk write-protected, a drive that fails too many writes): the summary names where it
// stopped, the sectors that failed and the rest not written, and the disk holds exactly the
// sectors before it.
TEST_P(WriteStopped, SaysWhereItStoppedAndWhatFailed) {
  const TStopped& c = GetParam();
  const Bytes image = MakeAtr(density_sd);
  const Bytes old = OldDisk(density_sd);
  WriteBytes(File("image.atr"), image);
  WriteBytes(File("disk.atr"), old);
  const TRun run = Write("image.atr", c.Keys, {"--yes", "--verify"});
  EXPECT_EQ(run.Status, c.Status) << run.Err;
  const Lines lines = run.ErrLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), c.Said);
  EXPECT_FALSE(HasLine(run, "Verifying")) << run.Err;
  EXPECT_EQ(ReadBytes(File("disk.atr")),
            Mixed(old, image, density_sd, Without(Range(1, c.Last), c.Fails)));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, WriteStopped,
    ::testing::Values(
        TStopped{"unplugged",
                 "unplug=300",
                 3,
                 299,
                 {},
                 "pelmo: the interface was lost at sector 300 after 299 sectors written; sectors "
                 "300 to 720 not written; the disk is not a whole copy"},
        TStopped{"unplugged_after_failures",
                 "unplug=300,wbad=17/45",
                 3,
                 299,
                 {17, 45},
                 "pelmo: the interface was lost at sector 300 after 297 sectors written, 2 "
                 "failed: 17,45; sectors 300 to 720 not written; the disk is not a whole copy"},
        TStopped{"drive_off",
                 "off=300",
                 3,
                 299,
                 {},
                 "pelmo: the drive stopped answering at sector 300 after 299 sectors written; "
                 "sectors 300 to 720 not written; the disk is not a whole copy"},
        TStopped{"protected_mid_disk",
                 "protect=1@301",
                 6,
                 300,
                 {},
                 "pelmo: the disk in D1 became write-protected at sector 301 after 300 sectors "
                 "written; sectors 301 to 720 not written; the disk is not a whole copy"},
        TStopped{"four_in_ten_fail", "wbad=" + FourInTen(720), 1, 40,
                 [] {
                   std::vector<uint16_t> fails;
                   for (uint16_t n = 1; n <= 40; ++n) {
                     if (n % 5 == 0 || n % 5 == 2) fails.push_back(n);
                   }
                   return fails;
                 }(),
                 "pelmo: gave up: 16 of 40 sectors failed to write "
                 "(2,5,7,10,12,15,17,20,22,25,27,30,32,35,37,40); sectors 41 to 720 not written; "
                 "the drive or the disk is failing"}),
    [](const auto& info) { return std::string(info.param.Name); });

// A signal during the writing stops it between two sectors: exit 5, and the sectors written so
// far are on the disk, the rest as it was.
TEST_F(WriteProgram, SignalStopsTheWritingBetweenTwoSectors) {
  const Bytes image = MakeAtr(density_sd);
  const Bytes old = OldDisk(density_sd);
  WriteBytes(File("image.atr"), image);
  WriteBytes(File("disk.atr"), old);
  const std::string spec =
      "virtual:pace=wire,image=" + File("disk.atr").string() + ",save=" + File("disk.atr").string();
  const pid_t pid = Start({"write", "image.atr", "--yes", "--interface", spec}, "");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ReadText(File("err.txt")).find("image: SD") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ::kill(pid, SIGTERM);
  const TRun run = Wait(pid);
  EXPECT_EQ(run.Status, 5) << run.Err;
  const std::string said = "pelmo: interrupted at sector ";
  const Lines lines = run.ErrLines();
  ASSERT_FALSE(lines.empty());
  ASSERT_EQ(lines.back().rfind(said, 0), 0u) << run.Err;
  const int written = std::stoi(lines.back().substr(said.size())) - 1;
  EXPECT_GT(written, 0);
  EXPECT_LT(written, 720);
  const std::string next = std::to_string(written + 1);
  EXPECT_EQ(lines.back(), said + next + " after " + std::to_string(written) +
                              " sectors written; sectors " + next +
                              " to 720 not written; the disk is not a whole copy");
  const Bytes disk = ReadBytes(File("disk.atr"));
  const Bytes expected = Mixed(old, image, density_sd, Range(1, static_cast<uint16_t>(written)));
  ASSERT_EQ(disk.size(), expected.size());
  for (uint16_t n = 1; n <= 720; ++n) {
    const auto at = static_cast<std::ptrdiff_t>(SectorPlace(density_sd, n));
    EXPECT_TRUE(std::equal(disk.begin() + at, disk.begin() + at + 128, expected.begin() + at))
        << "sector " << n << " of " << written << " written";
  }
}

// The first n sectors of the SD image, its header counting them.
Bytes FirstSectors(uint16_t n) {
  Bytes image(kSd.begin(), kSd.begin() + 16 + n * 128);
  image[2] = static_cast<uint8_t>((n * 8) & 0xFF);
  image[3] = static_cast<uint8_t>((n * 8) >> 8);
  return image;
}

struct TSignalled {
  const char* Name;
  std::vector<std::string> Args;
  std::string Awaited;  // the line after which the signal comes
  int DelayMs;          // and how long after it
  std::string Said;     // the summary line, up to its first number when Number
  bool Number;          // the line goes on with the sectors verified
  Bytes Disk;           // what the disk holds after it
};

class WriteSignalled : public WriteProgram, public ::testing::WithParamInterface<TSignalled> {};

// A signal during the format or the verify: exit 5, and the line says what the disk holds: a
// format the drive finishes anyway, or a copy written whole and checked only in part.
TEST_P(WriteSignalled, SaysWhatTheDiskHolds) {
  const TSignalled& c = GetParam();
  WriteBytes(File("image.atr"), FirstSectors(40));
  WriteBytes(File("disk.atr"), OldDisk(density_sd));
  const std::string spec = "virtual:pace=wire,image=" + File("disk.atr").string() +
                           ",save=" + File("disk.atr").string() +
                           ",trace=" + File("trace.txt").string();
  std::vector<std::string> args = {"write", "image.atr", "--yes", "--interface", spec};
  args.insert(args.end(), c.Args.begin(), c.Args.end());
  const pid_t pid = Start(args, "");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (ReadText(File("err.txt")).find(c.Awaited) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(c.DelayMs));
  ::kill(pid, SIGINT);
  const TRun run = Wait(pid);
  EXPECT_EQ(run.Status, 5) << run.Err;
  const Lines lines = run.ErrLines();
  ASSERT_FALSE(lines.empty());
  ASSERT_EQ(lines.back().rfind(c.Said, 0), 0u) << run.Err;
  if (c.Number) {
    // "N verified; the copy is whole but not verified from sector M on", M = N + 1.
    const std::string rest = lines.back().substr(c.Said.size());
    const int verified = std::stoi(rest);
    EXPECT_LT(verified, 40) << rest;
    EXPECT_EQ(rest, std::to_string(verified) +
                        " verified; the copy is whole but not verified from sector " +
                        std::to_string(verified + 1) + " on");
  } else {
    EXPECT_EQ(lines.back(), c.Said);
  }
  EXPECT_EQ(ReadBytes(File("disk.atr")), c.Disk);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, WriteSignalled,
    ::testing::Values(
        TSignalled{"during_format",
                   {"--format"},
                   "Formatting",
                   0,
                   "pelmo: interrupted while formatting: the disk in D1 is formatted (what it "
                   "held is gone); no sector of the image written",
                   false,
                   ZeroDisk()},
        TSignalled{"during_verify",
                   {"--verify"},
                   "Verifying 40 sectors",
                   300,
                   "pelmo: interrupted while verifying: 40 of 40 sectors written, ",
                   true,
                   Mixed(OldDisk(density_sd), kSd, density_sd, Range(1, 40))}),
    [](const auto& info) { return std::string(info.param.Name); });

struct TBadImage {
  const char* Name;
  std::string File;
  Bytes Content;  // none: the file is not there
  std::string Said;
};

Bytes WithByte(Bytes bytes, size_t at, uint8_t value) {
  bytes[at] = value;
  return bytes;
}

class WriteBadImage : public WriteProgram, public ::testing::WithParamInterface<TBadImage> {};

// An image that is no ATR or XFD ends the command with 4 and a line naming what is wrong, before
// any interface is opened.
TEST_P(WriteBadImage, EndsWithFourNamingTheFieldAndOpensNothing) {
  const TBadImage& c = GetParam();
  if (c.Name != std::string("missing")) WriteBytes(File(c.File), c.Content);
  const TRun run = Write(c.File, "", {});
  EXPECT_EQ(run.Status, 4) << run.Err;
  EXPECT_TRUE(HasLine(run, c.Said)) << run.Err;
  EXPECT_FALSE(fs::exists(File("trace.txt")));
}

INSTANTIATE_TEST_SUITE_P(
    Images, WriteBadImage,
    ::testing::Values(
        TBadImage{"header_cut", "image.atr", Bytes(kSd.begin(), kSd.begin() + 15),
                  "image.atr: not a usable ATR image: the file holds 15 bytes, less than the "
                  "16-byte ATR header"},
        TBadImage{"signature", "image.atr", WithByte(kSd, 0, 0x97),
                  "offset 0: signature $0297 where an ATR image has $0296"},
        TBadImage{"sector_size", "image.atr", WithByte(WithByte(kSd, 4, 0), 5, 2),
                  "offset 4: sector size 512 (128 or 256 bytes)"},
        TBadImage{"no_data", "image.atr", WithByte(WithByte(WithByte(kSd, 2, 0), 3, 0), 6, 0),
                  "offset 2: the header counts no data"},
        TBadImage{"part_sector", "image.atr", WithByte(kSd, 2, 0x81),
                  "offset 2: 92176 data bytes are no whole number of 128-byte sectors"},
        TBadImage{"empty_xfd", "image.xfd", Bytes{},
                  "image.xfd: not a usable XFD image: the file is empty"},
        TBadImage{"missing", "none.atr", Bytes{}, "none.atr: no such file; nothing written"}),
    [](const auto& info) { return std::string(info.param.Name); });

// An image shorter than its format is written as far as it goes with one line saying so; the
// rest of the disk stays as it was.
TEST_F(WriteProgram, ImageShorterThanItsFormatIsWrittenAsFarAsItGoes) {
  WriteBytes(File("image.atr"), FirstSectors(500));
  const Bytes old = OldDisk(density_sd);
  WriteBytes(File("disk.atr"), old);
  const TRun run = Write("image.atr", "", {"--verify", "--yes"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_TRUE(HasLine(
      run, "The image holds 500 of the 720 sectors of SD: sectors 501 to 720 are not written."))
      << run.Err;
  EXPECT_EQ(Writes(), 500u);
  EXPECT_EQ(ReadBytes(File("disk.atr")), Mixed(kSd, old, density_sd, Range(501, 720)));
}

struct TCutImage {
  const char* Name;
  std::string File;
  Bytes Content;
  std::string Said;
};

class WriteCutImage : public WriteProgram, public ::testing::WithParamInterface<TCutImage> {};

// A file that ends before the sectors it counts is refused whole, with 4, before any interface
// is opened: even with --format the disk is neither formatted nor written.
TEST_P(WriteCutImage, IsRefusedBeforeTheDiskIsTouched) {
  const TCutImage& c = GetParam();
  WriteBytes(File(c.File), c.Content);
  const Bytes old = OldDisk(density_sd);
  WriteBytes(File("disk.atr"), old);
  const TRun run = Write(c.File, "", {"--format", "--verify", "--yes"});
  EXPECT_EQ(run.Status, 4) << run.Err;
  EXPECT_EQ(run.ErrLines(), Lines{"pelmo: " + c.File + ": " + c.Said + "; nothing written"});
  EXPECT_FALSE(fs::exists(File("trace.txt")));
  EXPECT_EQ(ReadBytes(File("disk.atr")), old);
}

// The window refuses a cut image the same way: before the question, with the drive not asked.
TEST_F(WriteProgram, HeadlessWRefusesACutImageBeforeTheQuestion) {
  WriteBytes(File("image.atr"), Bytes(kSd.begin(), kSd.begin() + 16 + 390 * 128 + 50));
  const Bytes old = OldDisk(density_sd);
  WriteBytes(File("disk.atr"), old);
  const TRun run = Run(
      {"--headless", "--interface", Drive(""), "--open", "image.atr", "--overwrite", "yes"}, "W");
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_TRUE(HasLine(run, "Can't write " + File("image.atr").string() +
                               ": the image ends at byte 49986, inside sector 391 of the 720 its "
                               "header counts"))
      << run.Err;
  EXPECT_FALSE(HasLine(run, "Write it ?")) << run.Err;
  EXPECT_EQ(Changes(), "");
  EXPECT_EQ(ReadBytes(File("disk.atr")), old);
}

INSTANTIATE_TEST_SUITE_P(
    Images, WriteCutImage,
    ::testing::Values(
        TCutImage{"atr_cut", "image.atr", Bytes(kSd.begin(), kSd.begin() + 16 + 390 * 128 + 50),
                  "the image ends at byte 49986, inside sector 391 of the 720 its header counts"},
        TCutImage{"no_whole_sector", "image.atr", Bytes(kSd.begin(), kSd.begin() + 16 + 127),
                  "the image ends at byte 143, inside sector 1 of the 720 its header counts"},
        TCutImage{"xfd_cut", "image.xfd", Bytes(kSd.begin() + 16, kSd.begin() + 16 + 1000),
                  "the image ends at byte 1000, inside sector 8 of the 8 its size gives"}),
    [](const auto& info) { return std::string(info.param.Name); });

// An XFD image is its sectors alone: the disk holds the same sectors as the ATR of them.
TEST_F(WriteProgram, XfdImageIsWrittenLikeItsAtr) {
  WriteBytes(File("image.xfd"), Bytes(kSd.begin() + 16, kSd.end()));
  WriteBytes(File("disk.atr"), OldDisk(density_ed));
  const TRun run = Write("image.xfd", "", {"--format", "--yes"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(ReadBytes(File("disk.atr")), kSd);
}

// --drive N addresses device $30+N; the virtual drive is D1 alone, so D2 does not answer.
TEST_F(WriteProgram, DriveNumberIsTheDeviceAddressed) {
  WriteBytes(File("image.atr"), kSd);
  WriteBytes(File("disk.atr"), OldDisk(density_sd));
  const TRun run = Write("image.atr", "", {"--drive", "2"});
  EXPECT_EQ(run.Status, 3) << run.Err;
  EXPECT_TRUE(HasLine(run, "no drive answered as D2; nothing written")) << run.Err;
  const std::string trace = ReadText(File("trace.txt"));
  EXPECT_NE(trace.find(" host-bytes 32 53 00 00 85"), std::string::npos);
  EXPECT_EQ(Writes(), 0u);
}

// With D2 on the bus beside D1, --drive 2 writes D2's disk: every data frame reaches the drive
// whose command asked for it, and each drive saves its own disk; D1's stays as it was.
TEST_F(WriteProgram, SecondDriveOnTheBusTakesTheImage) {
  WriteBytes(File("image.atr"), kSd);
  const Bytes old = OldDisk(density_sd);
  WriteBytes(File("disk.atr"), old);
  WriteBytes(File("disk2.atr"), OldDisk(density_ed));
  const std::string second = File("disk2.atr").string();
  const TRun run = Write("image.atr", "d2.image=" + second + ",d2.save=" + second,
                         {"--drive", "2", "--format", "--verify", "--yes"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(ReadBytes(File("disk2.atr")), kSd);
  EXPECT_EQ(ReadBytes(File("disk.atr")), old);
  // Every write frame went to D2 ($32), none to D1.
  size_t toSecond = 0;
  for (const std::string& line : SplitLines(ReadText(File("trace.txt")))) {
    toSecond += line.find(" frame-taken 32 57 ") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(toSecond, 720u);
  EXPECT_EQ(Writes(), 0u);
}

struct TUsage {
  const char* Name;
  std::vector<std::string> Args;
  std::string Said;
};

class WriteUsage : public WriteProgram, public ::testing::WithParamInterface<TUsage> {};

TEST_P(WriteUsage, EndsWithTwoAndOneLine) {
  const TUsage& c = GetParam();
  WriteBytes(File("image.atr"), kSd);
  std::vector<std::string> args = {"write"};
  args.insert(args.end(), c.Args.begin(), c.Args.end());
  const TRun run = Run(args);
  EXPECT_EQ(run.Status, 2);
  EXPECT_EQ(run.ErrLines(), Lines{"pelmo: " + c.Said + " (see pelmo write --help)"});
}

INSTANTIATE_TEST_SUITE_P(
    Lines, WriteUsage,
    ::testing::Values(
        TUsage{"no_image", {}, "write needs the image to write: pelmo write IMAGE.atr"},
        TUsage{"two_images",
               {"image.atr", "more.atr"},
               "unexpected argument more.atr (one image at a time)"},
        TUsage{"drive_0", {"image.atr", "--drive", "0"}, "--drive 0: the drive is 1 to 4"},
        TUsage{"drive_5", {"image.atr", "--drive=5"}, "--drive 5: the drive is 1 to 4"},
        TUsage{"unknown",
               {"image.atr", "--out", "x"},
               "--out belongs to pelmo rescue and pelmo merge"},
        TUsage{"verify_value", {"image.atr", "--verify=yes"}, "--verify takes no value"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(WriteProgram, HelpListsTheOptionsAndTheExitStatuses) {
  const TRun run = Run({"write", "--help"});
  EXPECT_EQ(run.Status, 0);
  for (const char* part :
       {"--format", "--verify", "--drive N", "Exit status: 0", "6 the disk is"}) {
    EXPECT_NE(run.Out.find(part), std::string::npos) << part;
  }
}

// The headless program's W: the open dialog answered by --open, the question by --overwrite;
// without a Yes nothing is written.
TEST_F(WriteProgram, HeadlessWWritesTheImageOnlyAfterAYes) {
  WriteBytes(File("image.atr"), kSd);
  const Bytes old = OldDisk(density_ed);
  WriteBytes(File("disk.atr"), old);
  const std::string question =
      "Write ?? The disk in D1 (ED (1040 sectors of 128 bytes)) will be formatted to SD (720 "
      "sectors of 128 bytes) and overwritten with  image.atr  Write it ? ";
  const TRun no = Run({"--headless", "--interface", Drive(""), "--open", "image.atr"}, "W");
  EXPECT_EQ(no.Status, 0) << no.Err;
  EXPECT_TRUE(HasLine(no, question + "No")) << no.Err;
  EXPECT_EQ(Changes(), "");
  EXPECT_EQ(ReadBytes(File("disk.atr")), old);

  const TRun yes = Run(
      {"--headless", "--interface", Drive(""), "--open", "image.atr", "--overwrite", "yes"}, "W");
  EXPECT_EQ(yes.Status, 0) << yes.Err;
  EXPECT_TRUE(HasLine(yes, question + "Yes")) << yes.Err;
  EXPECT_TRUE(HasLine(yes, "720 sectors verified, 0 differ.")) << yes.Err;
  EXPECT_EQ(ReadBytes(File("disk.atr")), kSd);
}

}  // namespace
