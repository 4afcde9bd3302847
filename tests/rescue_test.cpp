// The rescue of one disk, end to end: the real program, headless and as the batch command, on the
// virtual drive (pace=fast), compared by its whole transcript and the image it writes; and the
// procedure in-process for what only the sector map shows.
#include "transfer/Rescue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/Pelmo.h"
#include "app/PlatformScope.h"
#include "app/ScreenEvents.h"
#include "archive/Atr.h"
#include "platform/Application.h"
#include "platform/Dialogs.h"
#include "platform/FtdiLibrary.h"
#include "platform/headless/HeadlessApplication.h"
#include "platform/headless/OptionDialogs.h"
#include "sim/VirtualInterface.h"
#include "sio/Atari.h"
#include "sio/Tenfifty.h"
#include "tests/support/InProcessRescue.h"
#include "tests/support/ProgramFixture.h"
#include "tests/support/TempDir.h"
#include "ui/AtariScreen.h"
#include "ui/Config.h"
#include "ui/DiskMap.h"

namespace {

using namespace testsupport;

// ---- the transcript as the screen logs it ----

void Append(Lines& to, const Lines& more) { to.insert(to.end(), more.begin(), more.end()); }

const Lines kDiscovery = {"1 FTDI device(s) found:", "VIRT0001|Virtual SIO interface|67330049", "",
                          "Device opened succesfully", "Checking for D1: found."};
const Lines kMenu = {"", "Press drive number to read data", "or press ENTER to rescan",
                     "1-4 read, W write, F1 help, ESC ESC end"};
// The status after a read the controller failed: operation failed, CRC error.
const char* const kStatusAfterCrc = "00E0F704";

Lines Recovery(uint16_t n, const std::string& status) {
  return {"Trying to recover sector: " + std::to_string(n), status};
}

// What the rescue prints from its prompt to its last line, for a run that reads the disk.
Lines ReadingLines(const std::string& format, const Lines& reading, const std::string& path,
                   unsigned bad) {
  // The drive is asked for a faster speed, and a standard drive has none.
  Lines lines = {"Press ENTER to START.", format, "Speed: divisor 40 (19,040 bit/s)"};
  Append(lines, reading);
  lines.emplace_back();
  lines.push_back("ATR " + path + " created sucesfully.");
  lines.push_back(std::to_string(bad) + " bad sectors detected.");
  lines.push_back("Report: " + fs::path(path).replace_extension(".txt").string());
  lines.push_back("Picture: " + fs::path(path).replace_extension(".png").string());
  lines.emplace_back();
  return lines;
}

std::string QuestionLine(const std::string& path, bool yes) {
  return "Overwrite ?? File :" + path + " exists.  Overwrite ? " + (yes ? "Yes" : "No");
}

std::string BatchSummary(unsigned read, unsigned total, unsigned bad, const std::string& path) {
  return "pelmo: " + std::to_string(read) + " of " + std::to_string(total) + " sectors read, " +
         std::to_string(bad) + " bad; image written to " + path + "; report " +
         fs::path(path).replace_extension(".txt").string() + "; picture " +
         fs::path(path).replace_extension(".png").string();
}

// ---- headless: the rescue from the drive menu ----

TEST_F(Program, HeadlessRescueOfACleanDiskCopiesItByteForByte) {
  const Bytes source = MakeAtr(density_sd);
  WriteBytes(File("source.atr"), source);
  const std::string path = File("disk.atr").string();

  const TRun run = Headless(Virtual(File("source.atr")), {"--save-as", "disk"}, "1\r");

  EXPECT_EQ(run.Status, 0) << run.Err;
  Lines expected = kDiscovery;
  Append(expected, kMenu);
  Append(expected, ReadingLines("tracks:40 sec/tr:18 sec.size:128", {}, path, 0));
  expected.push_back("");  // the key that started the reading is not echoed
  Append(expected, Lines(kMenu.begin() + 1, kMenu.end()));
  EXPECT_EQ(run.ErrLines(), expected);
  EXPECT_EQ(ReadBytes(path), source);
}

TEST_F(Program, HeadlessKeysOtherThanEnterAndTheEndAtThePromptTouchNeitherDriveNorFile) {
  WriteBytes(File("source.atr"), MakeAtr(density_sd));
  const TRun run = Headless(Virtual(File("source.atr"), "trace=" + File("trace.txt").string()),
                            {"--save-as", "disk.atr"}, "1a2 q");

  EXPECT_EQ(run.Status, 0) << run.Err;
  Lines expected = kDiscovery;
  Append(expected, kMenu);
  expected.push_back("Press ENTER to START.");
  EXPECT_EQ(run.ErrLines(), expected);
  EXPECT_FALSE(fs::exists(File("disk.atr")));
  // Discovery's status, PERCOM and status; nothing after the prompt.
  EXPECT_EQ(FramesTaken(File("trace.txt")), (std::vector<char>{'S', 'N', 'S'}));
}

struct TDialogCase {
  const char* Name;
  std::vector<std::string> Answers;  // the file exists in every case
  bool Asked;                        // the overwrite question comes
};

class HeadlessDialogs : public Program, public ::testing::WithParamInterface<TDialogCase> {};

TEST_P(HeadlessDialogs, CancelOrNoEndsTheRescueQuietlyAndLeavesTheFile) {
  const TDialogCase& c = GetParam();
  WriteBytes(File("source.atr"), MakeAtr(density_sd));
  const Bytes old = {'o', 'l', 'd'};
  WriteBytes(File("disk.atr"), old);

  const TRun run = Headless(Virtual(File("source.atr")), c.Answers, "1\r");

  EXPECT_EQ(run.Status, 0) << run.Err;
  Lines expected = kDiscovery;
  Append(expected, kMenu);
  if (c.Asked) expected.push_back(QuestionLine(File("disk.atr").string(), false));
  // ENTER was meant for the prompt; the menu takes it and rescans.
  expected.push_back("");  // the key that started the reading is not echoed
  Append(expected, Lines(kMenu.begin() + 1, kMenu.end()));
  Append(expected, kDiscovery);
  Append(expected, kMenu);
  EXPECT_EQ(run.ErrLines(), expected);
  EXPECT_EQ(ReadBytes(File("disk.atr")), old);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HeadlessDialogs,
    ::testing::Values(TDialogCase{"cancel", {}, false},
                      TDialogCase{"no", {"--save-as", "disk.atr", "--overwrite", "no"}, true},
                      TDialogCase{
                          "no_after_equals", {"--save-as", "disk.atr", "--overwrite=no"}, true}),
    [](const auto& info) { return std::string(info.param.Name); });

// --overwrite alone is yes, as in the batch command: the question is answered so and the file
// replaced.
TEST_F(Program, HeadlessOverwriteAloneAnswersYes) {
  const Bytes source = MakeAtr(density_sd);
  WriteBytes(File("source.atr"), source);
  WriteBytes(File("disk.atr"), Bytes{'o', 'l', 'd'});
  const TRun run =
      Headless(Virtual(File("source.atr")), {"--save-as", "disk.atr", "--overwrite"}, "1\r\r");
  EXPECT_EQ(run.Status, 0) << run.Err;
  const Lines lines = run.ErrLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), QuestionLine(File("disk.atr").string(), true)),
            lines.end())
      << run.Err;
  EXPECT_EQ(ReadBytes(File("disk.atr")), source);
}

TEST_F(Program, HeadlessFolderIsNoFileToSaveTo) {
  WriteBytes(File("source.atr"), MakeAtr(density_sd));
  fs::create_directory(File("disk.atr"));
  const std::string path = File("disk.atr").string();

  const TRun run =
      Headless(Virtual(File("source.atr")), {"--save-as", "disk.atr", "--overwrite", "yes"}, "1\r");

  EXPECT_EQ(run.Status, 0) << run.Err;
  Lines expected = kDiscovery;
  Append(expected, kMenu);
  // The save dialog does not take a folder: the rescue ends before the drive is asked.
  expected.push_back(path + ": a folder, not a file");
  // ENTER was meant for the prompt; the menu takes it and rescans.
  expected.push_back("");  // the key that started the reading is not echoed
  Append(expected, Lines(kMenu.begin() + 1, kMenu.end()));
  Append(expected, kDiscovery);
  Append(expected, kMenu);
  EXPECT_EQ(run.ErrLines(), expected);
  EXPECT_TRUE(fs::is_directory(path));
}

// ---- the batch command: formats and faults ----

struct TDiskCase {
  const char* Name;
  TDensity Density;
  std::string Drive;  // more virtual options
  std::set<uint16_t> Empty;
  std::set<uint16_t> Bad;  // stay bad: two recovery pairs each
  std::string Format;
  Lines Reading;  // the lines between the format line and the end
  int Exit;
};

class BatchDisks : public Program, public ::testing::WithParamInterface<TDiskCase> {};

TEST_P(BatchDisks, ReadsEverySectorIntoTheImage) {
  const TDiskCase& c = GetParam();
  const Bytes source = MakeAtr(c.Density, c.Empty);
  WriteBytes(File("source.atr"), source);
  const std::string path = File("disk.atr").string();

  const TRun run = Batch(Virtual(File("source.atr"), c.Drive), {"--out", "disk.atr"});

  const auto total = static_cast<unsigned>(GeometryOf(c.Density).Total());
  const auto bad = static_cast<unsigned>(c.Bad.size());
  EXPECT_EQ(run.Status, c.Exit) << run.Err;
  Lines expected = kDiscovery;
  Append(expected, ReadingLines(c.Format, c.Reading, path, bad));
  expected.push_back(BatchSummary(total - bad, total, bad, path));
  EXPECT_EQ(run.ErrLines(), expected);
  EXPECT_EQ(ReadBytes(path), Without(source, c.Density, c.Bad));
}

Lines Concat(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines& part : parts) Append(all, part);
  return all;
}

INSTANTIATE_TEST_SUITE_P(Formats, BatchDisks,
                         ::testing::Values(TDiskCase{"single_with_empty_sectors",
                                                     density_sd,
                                                     "",
                                                     {1, 359, 720},
                                                     {},
                                                     "tracks:40 sec/tr:18 sec.size:128",
                                                     {},
                                                     0},
                                           TDiskCase{"enhanced_percom",
                                                     density_ed,
                                                     "drive=percom",
                                                     {},
                                                     {},
                                                     "tracks:40 sec/tr:26 sec.size:128",
                                                     {},
                                                     0},
                                           TDiskCase{"double_percom",
                                                     density_dd,
                                                     "drive=percom",
                                                     {2, 500},
                                                     {},
                                                     "tracks:40 sec/tr:18 sec.size:256",
                                                     {},
                                                     0},
                                           TDiskCase{"enhanced_without_percom",
                                                     density_ed,
                                                     "drive=1050",
                                                     {},
                                                     {},
                                                     "tracks:40 sec/tr:26 sec.size:128",
                                                     {},
                                                     0},
                                           TDiskCase{"flaky_sector",
                                                     density_sd,
                                                     "flaky=17",
                                                     {},
                                                     {},
                                                     "tracks:40 sec/tr:18 sec.size:128",
                                                     Recovery(17, kStatusAfterCrc),
                                                     0},
                                           TDiskCase{"bad_sectors",
                                                     density_dd,
                                                     "drive=percom,bad=3/400",
                                                     {},
                                                     {3, 400},
                                                     "tracks:40 sec/tr:18 sec.size:256",
                                                     Concat({Recovery(3, "00E0F724"),
                                                             Recovery(3, "00E0F724"),
                                                             {"BadSector:3"},
                                                             Recovery(400, "00E0F724"),
                                                             Recovery(400, "00E0F724"),
                                                             {"BadSector:400"}}),
                                                     1}),
                         [](const auto& info) { return std::string(info.param.Name); });

// A PERCOM that never comes through is asked three times; then the disk is read in the format
// its status gives, and a line says so.
TEST_F(Program, BatchPercomFailureReadsTheFormatTheStatusGives) {
  WriteBytes(File("source.atr"), MakeAtr(density_ed));
  const std::string path = File("disk.atr").string();

  const TRun run = Batch(
      Virtual(File("source.atr"), "drive=percom,percom=error,trace=" + File("trace.txt").string()),
      {"--out", "disk.atr"});

  EXPECT_EQ(run.Status, 0) << run.Err;
  Lines expected = kDiscovery;
  expected.push_back("Press ENTER to START.");
  expected.push_back("No format from the drive (PERCOM): reading it as its status says.");
  const Lines reading = ReadingLines("tracks:40 sec/tr:26 sec.size:128", {}, path, 0);
  Append(expected, Lines(reading.begin() + 1, reading.end()));
  expected.push_back(BatchSummary(1040, 1040, 0, path));
  EXPECT_EQ(run.ErrLines(), expected);
  EXPECT_EQ(ReadBytes(path), MakeAtr(density_ed));
  // Discovery's S N S, the rescue's S and three PERCOMs, the question for a faster speed (the
  // ultra-speed one, the XF551 status, the status again at the standard speed), the sectors.
  const std::vector<char> frames = FramesTaken(File("trace.txt"));
  const std::vector<char> before = {
      'S', 'N', 'S', 'S', 'N', 'N', 'N', 0x3F, static_cast<char>(0xD3), 'S'};
  ASSERT_GE(frames.size(), before.size());
  EXPECT_EQ(std::vector<char>(frames.begin(), frames.begin() + 10), before);
  EXPECT_EQ(frames.size(), before.size() + 1040);
}

struct TFormatCase {
  const char* Name;
  std::string Percom;
  std::string Line;
};

class BatchUnreadable : public Program, public ::testing::WithParamInterface<TFormatCase> {};

TEST_P(BatchUnreadable, FormatIsRefusedBeforeTheFileIsTouched) {
  const TFormatCase& c = GetParam();
  WriteBytes(File("source.atr"), MakeAtr(density_dd));
  const Bytes old = {'k', 'e', 'e', 'p'};
  WriteBytes(File("disk.atr"), old);

  const TRun run = Batch(Virtual(File("source.atr"), "drive=percom,percom=" + c.Percom +
                                                         ",trace=" + File("trace.txt").string()),
                         {"--out", "disk.atr", "--overwrite"});

  EXPECT_EQ(run.Status, 4) << run.Err;
  Lines expected = kDiscovery;
  expected.push_back(QuestionLine(File("disk.atr").string(), true));
  expected.push_back("Press ENTER to START.");
  expected.push_back(c.Line);
  expected.push_back("pelmo: the drive reports a format that cannot be read; " +
                     File("disk.atr").string() + " was not written");
  EXPECT_EQ(run.ErrLines(), expected);
  EXPECT_EQ(ReadBytes(File("disk.atr")), old);
  EXPECT_EQ(FramesTaken(File("trace.txt")), (std::vector<char>{'S', 'N', 'S', 'S', 'N'}));
}

INSTANTIATE_TEST_SUITE_P(
    Formats, BatchUnreadable,
    ::testing::Values(
        TFormatCase{"sector_too_long", "40/18/512", "Can't read sec.size:512 (max 256)"},
        TFormatCase{"too_many_sectors", "255/300/256", "Can't read 76500 sectors (max 65535)"},
        TFormatCase{"no_bytes", "40/18/0", "Can't read sec.size:0 (128 or 256)"},
        TFormatCase{"odd_size", "40/18/200", "Can't read sec.size:200 (128 or 256)"},
        TFormatCase{"no_sectors", "40/0/128", "Can't read tracks:40 sec/tr:0 (no sectors)"},
        TFormatCase{"no_tracks", "0/18/256", "Can't read tracks:0 sec/tr:18 (no sectors)"}),
    [](const auto& info) { return std::string(info.param.Name); });

// ---- the batch command: exit statuses ----

struct TExitCase {
  const char* Name;
  std::vector<std::string> Args;  // after "rescue"
  int Exit;
  std::string Says;  // a part of its last stderr line
};

class BatchExit : public Program, public ::testing::WithParamInterface<TExitCase> {};

TEST_P(BatchExit, ExitStatusTellsWhatHappened) {
  const TExitCase& c = GetParam();
  std::vector<std::string> args = {"rescue"};
  args.insert(args.end(), c.Args.begin(), c.Args.end());
  const TRun run = Run(args);
  EXPECT_EQ(run.Status, c.Exit) << run.Err;
  EXPECT_NE(run.Err.find(c.Says), std::string::npos) << run.Err;
  EXPECT_FALSE(fs::exists(File("disk.atr")));
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, BatchExit,
    ::testing::Values(
        TExitCase{"no_out", {"--interface", "virtual:pace=fast"}, 2, "rescue needs --out"},
        TExitCase{"unknown_option", {"--out", "disk.atr", "--fast"}, 2, "unknown option --fast"},
        TExitCase{"bad_interface", {"--out", "disk.atr", "--interface", "usb"}, 2, "\"usb\""},
        TExitCase{"bad_virtual_option",
                  {"--out", "disk.atr", "--interface", "virtual:bogus=1"},
                  2,
                  "bogus"},
        TExitCase{"no_interface",
                  {"--out", "disk.atr", "--interface", "virtual:pace=fast,devices=0"},
                  3,
                  "pelmo: no usable interface"},
        TExitCase{"no_drive",
                  {"--out", "disk.atr", "--interface", "virtual:pace=fast,drive=none"},
                  3,
                  "pelmo: no drive answered as D1"},
        TExitCase{"missing_folder",
                  {"--out", "nowhere/disk.atr", "--interface", "virtual:pace=fast"},
                  4,
                  "nothing was written"},
        TExitCase{"d2xx_library_missing",
                  {"--out", "disk.atr", "--interface", "d2xx"},
                  3,
                  "cannot load the FTDI D2XX library"},
        TExitCase{"unknown_option_points_to_help",
                  {"--out", "disk.atr", "--frobnicate"},
                  2,
                  "unknown option --frobnicate (see pelmo rescue --help)"},
        TExitCase{"bad_speed",
                  {"--out", "disk.atr", "--speed", "41", "--interface", "virtual:pace=fast"},
                  2,
                  "bad speed \"41\""},
        TExitCase{"speed_the_interface_cannot_make",
                  {"--out", "disk.atr", "--speed", "0", "--interface",
                   "virtual:pace=fast,speed=ultra:0,maxrate=100000"},
                  2,
                  "Can't read at divisor 0: the interface cannot make that speed"}),
    [](const auto& info) { return std::string(info.param.Name); });

// Checked before the drive is touched: no interface is even opened.
TEST_F(Program, BatchLeavesAnExistingFileWithoutOverwrite) {
  const Bytes old = {'o', 'l', 'd'};
  WriteBytes(File("disk.atr"), old);
  const TRun run =
      Batch("virtual:pace=fast,trace=" + File("trace.txt").string(), {"--out", "disk.atr"});
  EXPECT_EQ(run.Status, 4) << run.Err;
  const std::string path = File("disk.atr").string();
  EXPECT_EQ(run.ErrLines(),
            Lines{"pelmo: " + path + " exists; left as it is (add --overwrite to replace it)"});
  EXPECT_EQ(ReadBytes(File("disk.atr")), old);
  EXPECT_FALSE(fs::exists(File("trace.txt")));
}

// The image's name leads to a device: it is never replaced, and the image read goes beside it.
// The report and the picture follow the image's rules: a file there is left without
// --overwrite (before anything is read), a read-only one even with it (one line, and the image
// keeps its status), and a link is replaced itself, never the file it leads to.
TEST_F(Program, BatchReportAndPictureNeverReplaceFilesTheyShouldNot) {
  const Bytes source = MakeAtr(density_sd);
  WriteBytes(File("source.atr"), source);
  const Bytes notes = {'n', 'o', 't', 'e', 's'};
  const Bytes label = {'l', 'a', 'b', 'e', 'l'};
  WriteBytes(File("game.txt"), notes);
  WriteBytes(File("game.png"), label);
  fs::permissions(File("game.txt"), fs::perms::owner_read | fs::perms::group_read);
  fs::permissions(File("game.png"), fs::perms::owner_read | fs::perms::group_read);
  const std::string trace = File("trace.txt").string();
  const TRun left = Run({"rescue", "--interface", Virtual(File("source.atr"), "trace=" + trace),
                         "--out", "game.atr"});
  EXPECT_EQ(left.Status, 4) << left.Err;
  EXPECT_EQ(left.ErrLines(), Lines{"pelmo: " + File("game.txt").string() +
                                   " exists; left as it is (add --overwrite to replace it)"});
  EXPECT_FALSE(fs::exists(trace));
  EXPECT_FALSE(fs::exists(File("game.atr")));

  const TRun readOnly = Run(
      {"rescue", "--interface", Virtual(File("source.atr")), "--out", "game.atr", "--overwrite"});
  EXPECT_EQ(readOnly.Status, 0) << readOnly.Err;
  EXPECT_EQ(ReadBytes(File("game.atr")), source);
  EXPECT_EQ(ReadBytes(File("game.txt")), notes);
  EXPECT_EQ(ReadBytes(File("game.png")), label);
  for (const char* name : {"game.txt", "game.png"}) {
    EXPECT_NE(readOnly.Err.find(File(name).string() + " is read-only; left as it is\n"),
              std::string::npos)
        << readOnly.Err;
    EXPECT_NE(readOnly.ErrLines().back().find("; " + File(name).string() + " not written"),
              std::string::npos)
        << readOnly.Err;
  }

  fs::create_directory(File("elsewhere"));
  WriteBytes(File("elsewhere/notes.txt"), notes);
  fs::remove(File("game.txt"));
  fs::create_symlink(File("elsewhere/notes.txt"), File("game.txt"));
  const TRun linked = Run({"rescue", "--interface", Virtual(File("source.atr")), "--out",
                           "game.atr", "--overwrite", "--no-picture"});
  EXPECT_EQ(linked.Status, 0) << linked.Err;
  EXPECT_EQ(ReadBytes(File("elsewhere/notes.txt")), notes);
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(File("game.txt"))));
  EXPECT_EQ(ReadText(File("game.txt")).rfind("Pelmo rescue report\n", 0), 0u);
}

// A file that appears at the name while the disk is read (another rescue into the same name
// that ended first) is never replaced without --overwrite: the image goes beside it, status 4.
TEST_F(Program, BatchNeverReplacesAFileThatAppearedDuringTheReading) {
  const Bytes source = MakeAtr(density_sd);
  WriteBytes(File("source.atr"), source);
  const std::string trace = File("trace.txt").string();
  const pid_t pid = Start({"rescue", "--out", "disk.atr", "--interface",
                           Virtual(File("source.atr"), "latency=4,trace=" + trace)},
                          "");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The read command of sector 100 ($0064): the name was checked long before.
  while (ReadText(trace).find(" frame-taken 31 52 64 00 ") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const Bytes theirs = {'t', 'h', 'e', 'i', 'r', 's'};
  WriteBytes(File("disk.atr"), theirs);
  const TRun run = Wait(pid);
  EXPECT_EQ(run.Status, 4) << run.Err;
  EXPECT_EQ(ReadBytes(File("disk.atr")), theirs);
  EXPECT_EQ(ReadBytes(File("disk-2.atr")), source);
  EXPECT_NE(run.Err.find(File("disk.atr").string() +
                         " appeared while the disk was read and is left as it is; the image is " +
                         File("disk-2.atr").string()),
            std::string::npos)
      << run.Err;
  EXPECT_EQ(run.ErrLines().back(),
            "pelmo: 720 of 720 sectors read, 0 bad; " + File("disk.atr").string() +
                " could not be written; what was read is in " + File("disk-2.atr").string());
}

TEST_F(Program, BatchImageThatCannotBeWrittenGoesBesideItAndEndsWithFour) {
  fs::create_symlink("/dev/full", File("disk.atr"));
  const std::string path = File("disk.atr").string();
  const std::string partial = File("disk.partial.atr").string();
  const TRun run = Batch("virtual:pace=fast", {"--out", "disk.atr", "--overwrite"});
  EXPECT_EQ(run.Status, 4) << run.Err;
  const Lines lines = run.ErrLines();
  ASSERT_GE(lines.size(), 9u);
  // The end lines come after the image is written, and name where it went.
  const std::string beside = File("disk.partial").string();
  const std::vector<std::string> tail(lines.end() - 9, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "pelmo: " + path + " cannot be written (it is not a regular file); trying " +
                          partial,
                      "", "ATR " + partial + " created sucesfully.", "1 bad sectors detected.",
                      "bad sectors in free space only", "Report: " + beside + ".txt",
                      "Picture: " + beside + ".png", "",
                      "pelmo: 719 of 720 sectors read, 1 bad; " + path +
                          " could not be written; what was read is in " + partial}));
  EXPECT_TRUE(fs::is_character_file("/dev/full"));
  EXPECT_EQ(fs::file_size(partial), 92176u);
}

// How many sectors from sector 1 on an image holds as the source holds them.
uint16_t SameFromTheStart(const Bytes& image, const Bytes& source, TDensity density) {
  const uint32_t total = GeometryOf(density).Total();
  uint16_t n = 0;
  while (n < total) {
    const size_t at = SectorPlace(density, n + 1);
    const size_t length = SectorLength(density, n + 1);
    if (image.size() < at + length ||
        !std::equal(image.begin() + at, image.begin() + at + length, source.begin() + at)) {
      break;
    }
    ++n;
  }
  return n;
}

class BatchSignal : public Program, public ::testing::WithParamInterface<int> {};

// A signal during the reading: the image there before survives --overwrite byte for byte, and
// what was read is in disk.partial.atr, every sector of its range as the disk holds it.
TEST_P(BatchSignal, StopsTheReadingAndKeepsWhatWasRead) {
  const Bytes source = MakeAtr(density_sd);
  WriteBytes(File("source.atr"), source);
  const Bytes old = MakeAtr(density_sd, {1, 2, 3});
  WriteBytes(File("disk.atr"), old);
  // At the true wire speed the reading takes a minute: time enough to stop it.
  const pid_t pid = Start({"rescue", "--out", "disk.atr", "--overwrite", "--interface",
                           "virtual:pace=wire,image=" + File("source.atr").string()},
                          "");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ReadText(Dir / "err.txt").find("tracks:40") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ::kill(pid, GetParam());
  const TRun run = Wait(pid);

  EXPECT_EQ(run.Status, 5) << run.Err;
  EXPECT_EQ(run.Err.find("created sucesfully"), std::string::npos);
  EXPECT_EQ(ReadBytes(File("disk.atr")), old);
  const Bytes partial = ReadBytes(File("disk.partial.atr"));
  ASSERT_EQ(partial.size(), source.size());
  const uint16_t read = SameFromTheStart(partial, source, density_sd);
  EXPECT_GT(read, 0u);
  EXPECT_LT(read, 720u);
  // Beyond the range read the partial image holds zeros.
  EXPECT_TRUE(
      std::all_of(partial.begin() + static_cast<std::ptrdiff_t>(SectorPlace(density_sd, read + 1)),
                  partial.end(), [](uint8_t b) { return b == 0; }));
  const Lines lines = run.ErrLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "pelmo: interrupted after sector " + std::to_string(read) +
                              "; what was read is in " + File("disk.partial.atr").string() + " (" +
                              std::to_string(read) + " of 720 sectors read, 0 bad); " +
                              File("disk.atr").string() +
                              " was left as it was; pelmo rescue --resume --out " +
                              File("disk.atr").string() + " reads the rest");
}

INSTANTIATE_TEST_SUITE_P(Signals, BatchSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) {
                           return std::string(info.param == SIGINT    ? "SIGINT"
                                              : info.param == SIGTERM ? "SIGTERM"
                                                                      : "SIGHUP");
                         });

// The windowed program stopped by a signal while it reads (its headless twin here): it ends as
// when its window is closed, and keeps what it read.
TEST_F(Program, HeadlessSignalDuringTheReadingKeepsWhatWasRead) {
  const Bytes source = MakeAtr(density_sd);
  WriteBytes(File("source.atr"), source);
  const pid_t pid =
      Start({"--headless", "--interface", "virtual:pace=wire,image=" + File("source.atr").string(),
             "--save-as", "disk.atr"},
            "1\r");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ReadText(Dir / "err.txt").find("tracks:40") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ::kill(pid, SIGTERM);
  const TRun run = Wait(pid);
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_FALSE(fs::exists(File("disk.atr")));
  const uint16_t read = SameFromTheStart(ReadBytes(File("disk.partial.atr")), source, density_sd);
  EXPECT_GT(read, 0u);
  // The attempt under way when the signal came is finished: its sector is read and kept.
  EXPECT_NE(run.Err.find("Interrupted at sector " + std::to_string(read) + ": sectors 1 to " +
                         std::to_string(read) + " (" + std::to_string(read) + " read, 0 bad)"),
            std::string::npos)
      << run.Err;
}

// ---- the batch command: a drive and a disk that misbehave ----

struct TFormatFault {
  const char* Name;
  TDensity Source;
  std::string Drive;  // more virtual options
};

class BatchFormatFault : public Program, public ::testing::WithParamInterface<TFormatFault> {};

// A status request that fails in the rescue (the 3rd of the run: discovery asks two) is asked
// again: the format is the disk's, never a guess from a status of zeros.
TEST_P(BatchFormatFault, TheFormatIsTheDisksOwn) {
  const TFormatFault& c = GetParam();
  const Bytes source = MakeAtr(c.Source);
  WriteBytes(File("source.atr"), source);
  const TRun run = Batch(Virtual(File("source.atr"), c.Drive), {"--out", "disk.atr"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(ReadBytes(File("disk.atr")), source);
}

INSTANTIATE_TEST_SUITE_P(Faults, BatchFormatFault,
                         ::testing::Values(TFormatFault{"enhanced_in_a_1050", density_ed,
                                                        "statusfail=1@3"},
                                           TFormatFault{"double_in_a_percom_drive", density_dd,
                                                        "drive=percom,statusfail=2@3"},
                                           TFormatFault{"percom_fails_twice", density_dd,
                                                        "drive=percom,percomfail=2@2"}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(Program, BatchDriveThatNeverAnswersItsStatusWritesNothing) {
  WriteBytes(File("source.atr"), MakeAtr(density_sd));
  const TRun run = Batch(Virtual(File("source.atr"), "statusfail=100@3"), {"--out", "disk.atr"});
  EXPECT_EQ(run.Status, 3) << run.Err;
  Lines expected = kDiscovery;
  expected.push_back("Press ENTER to START.");
  expected.push_back("The drive does not answer its status request: nothing was read.");
  expected.push_back("pelmo: the drive does not answer; nothing was written");
  EXPECT_EQ(run.ErrLines(), expected);
  EXPECT_FALSE(fs::exists(File("disk.atr")));
}

// A file system that fills up: neither the target, nor the partial image beside it, nor a file
// in the temporary folder can be written; the old file stays whole and the status is 4.
TEST_F(Program, BatchDiskFullEverywhereKeepsTheOldFileAndEndsWithFour) {
  WriteBytes(File("source.atr"), MakeAtr(density_sd));
  const Bytes old = {'o', 'l', 'd'};
  WriteBytes(File("disk.atr"), old);
  TChild child;
  child.FileSizeLimit = 50000;  // the image is 92,176 bytes
  const TRun run = Run(
      {"rescue", "--interface", Virtual(File("source.atr")), "--out", "disk.atr", "--overwrite"},
      "", child);
  EXPECT_EQ(run.Status, 4) << run.Err;
  EXPECT_EQ(ReadBytes(File("disk.atr")), old);
  EXPECT_FALSE(fs::exists(File("disk.partial.atr")));
  const Lines lines = run.ErrLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.back(), "pelmo: 720 of 720 sectors read, 0 bad; " + File("disk.atr").string() +
                              " could not be written; what was read could not be written anywhere");
  EXPECT_NE(run.Err.find("The image read from the disk was not written."), std::string::npos);
  EXPECT_EQ(run.Err.find("created sucesfully"), std::string::npos);
}

// A tmpfs of size bytes mounted at path while it lives; Mounted() false where none can be made.
class TSmallFileSystem {
 public:
  TSmallFileSystem(const fs::path& path, size_t size) : Path(path) {
    fs::create_directory(path);
    Made = ::geteuid() == 0 && std::system(("mount -t tmpfs -o size=" + std::to_string(size) +
                                            " tmpfs '" + path.string() + "' 2>/dev/null")
                                               .c_str()) == 0;
  }
  ~TSmallFileSystem() {
    if (Made) (void)std::system(("umount '" + Path.string() + "'").c_str());
  }
  TSmallFileSystem(const TSmallFileSystem&) = delete;
  TSmallFileSystem& operator=(const TSmallFileSystem&) = delete;
  bool Mounted() const { return Made; }

 private:
  fs::path Path;
  bool Made = false;
};

// A real file system that is full (a 64 KB tmpfs; the image is 92,176 bytes): neither the target
// nor the partial image beside it can be written, so the image goes to the temporary folder,
// whole, and the status is 4. Only root can mount one; elsewhere the test says why it is skipped.
TEST_F(Program, BatchTargetOnAFullFileSystemGoesToTheTemporaryFolder) {
  const fs::path full = File("full");
  const TSmallFileSystem small(full, 64 * 1024);
  if (!small.Mounted()) {
    GTEST_SKIP() << "a full file system needs a tmpfs mount, which only root can make here";
  }
  const Bytes source = MakeAtr(density_sd);
  WriteBytes(File("source.atr"), source);
  const Bytes old = {'o', 'l', 'd'};
  WriteBytes(full / "disk.atr", old);
  const fs::path temporary = File("tmp");
  fs::create_directory(temporary);
  TChild child;
  child.Env = {"TMPDIR=" + temporary.string()};
  const TRun run = Run({"rescue", "--interface", Virtual(File("source.atr")), "--out",
                        (full / "disk.atr").string(), "--overwrite"},
                       "", child);
  EXPECT_EQ(run.Status, 4) << run.Err;
  const fs::path elsewhere = temporary / "pelmo-disk.atr";
  EXPECT_EQ(run.ErrLines().back(),
            "pelmo: 720 of 720 sectors read, 0 bad; " + (full / "disk.atr").string() +
                " could not be written; what was read is in " + elsewhere.string());
  EXPECT_EQ(ReadBytes(elsewhere), source);
  EXPECT_EQ(ReadBytes(full / "disk.atr"), old);
  // No hidden temporary file is left on the full file system.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(full)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"disk.atr"});
}

// Room for the image and nothing more: the report and the picture each get their line, the last
// line names both, and the image keeps the status it earned.
TEST_F(Program, BatchReportAndPictureOnAFullFileSystemAreNamedAtTheEnd) {
  const fs::path full = File("full");
  const TSmallFileSystem small(full, 92176 + 2032);  // 23 pages of 4 KB
  if (!small.Mounted()) {
    GTEST_SKIP() << "a full file system needs a tmpfs mount, which only root can make here";
  }
  const Bytes source = MakeAtr(density_sd);
  WriteBytes(File("source.atr"), source);
  const TRun run = Run({"rescue", "--interface", Virtual(File("source.atr")), "--out",
                        (full / "disk.atr").string()});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(ReadBytes(full / "disk.atr"), source);
  for (const char* name : {"disk.txt", "disk.png"}) {
    const std::string file = (full / name).string();
    EXPECT_NE(run.Err.find(file + " cannot be written: "), std::string::npos) << run.Err;
    EXPECT_NE(run.ErrLines().back().find("; " + file + " not written"), std::string::npos)
        << run.Err;
  }
}

// The hidden temporary file a killed save leaves goes at the next save to that name; one that a
// process holds, or one written a moment ago, stays.
TEST_F(Program, BatchRemovesTheTemporaryFilesOfAKilledSave) {
  WriteBytes(File("source.atr"), MakeAtr(density_sd));
  const auto hour = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const char* name : {".disk.atr.Ab3dEf", ".disk.atr.HeLd01", ".disk.atr.n0wNow"}) {
    WriteBytes(File(name), Bytes(100, 7));
    if (name[10] != 'n') fs::last_write_time(File(name), hour);
  }
  // Not of our pattern: left whatever its age.
  WriteBytes(File(".disk.atr.notes"), Bytes(3, 1));
  fs::last_write_time(File(".disk.atr.notes"), hour);
  const int held = ::open(File(".disk.atr.HeLd01").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const TRun run = Batch(Virtual(File("source.atr")), {"--out", "disk.atr"});
  ::close(held);
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_FALSE(fs::exists(File(".disk.atr.Ab3dEf")));
  EXPECT_NE(run.Err.find("Removed " + File(".disk.atr.Ab3dEf").string() +
                         ", left by a reading that was killed."),
            std::string::npos)
      << run.Err;
  for (const char* name : {".disk.atr.HeLd01", ".disk.atr.n0wNow", ".disk.atr.notes"}) {
    EXPECT_TRUE(fs::exists(File(name))) << name;
  }
}

// Closed pipes and closed descriptors fail only the lines written to them.
TEST_F(Program, BatchOutputThatGoesNowhereStopsNothing) {
  const Bytes source = MakeAtr(density_sd);
  WriteBytes(File("source.atr"), source);
  {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);  // nobody reads: like "| head -n 3" once head has ended
    TChild child;
    child.ErrPipe = ends[1];
    const TRun run =
        Run({"rescue", "--interface", Virtual(File("source.atr")), "--out", "pipe"}, "", child);
    ::close(ends[1]);
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(ReadBytes(File("pipe.atr")), source);
  }
  {
    TChild child;
    child.CloseOut = true;
    const TRun run =
        Run({"rescue", "--interface", Virtual(File("source.atr")), "--out", "closed"}, "", child);
    EXPECT_EQ(run.Status, 0);
    // No line of the program lands in the image: it starts with its header.
    EXPECT_EQ(ReadBytes(File("closed.atr")), source);
  }
}

TEST_F(Program, BatchInterfaceUnpluggedMidDiskIsOneLineAndKeepsWhatWasRead) {
  const Bytes source = MakeAtr(density_sd);
  WriteBytes(File("source.atr"), source);
  const TRun run = Batch(Virtual(File("source.atr"), "unplug=300"), {"--out", "disk.atr"});
  EXPECT_EQ(run.Status, 3) << run.Err;
  // One line for the whole loss.
  size_t errors = 0;
  for (const std::string& line : run.ErrLines())
    errors += line.find(" error...") != std::string::npos;
  EXPECT_EQ(errors, 1u) << run.Err;
  EXPECT_FALSE(fs::exists(File("disk.atr")));
  EXPECT_EQ(SameFromTheStart(ReadBytes(File("disk.partial.atr")), source, density_sd), 299);
  const Lines lines = run.ErrLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "pelmo: the interface was lost after sector 299; what was read is in " +
                              File("disk.partial.atr").string() +
                              " (299 of 720 sectors read, 0 bad); " + File("disk.atr").string() +
                              " was left as it was; pelmo rescue --resume --out " +
                              File("disk.atr").string() + " reads the rest");
  // The command the line names reads the rest into the whole image.
  const TRun resumed = Batch(Virtual(File("source.atr")), {"--resume", "--out", "disk.atr"});
  EXPECT_EQ(resumed.Status, 0) << resumed.Err;
  EXPECT_EQ(ReadBytes(File("disk.atr")), source);
}

TEST_F(Program, BatchDriveSwitchedOffMidDiskEndsAfterThreeSilentSectors) {
  const Bytes source = MakeAtr(density_sd);
  WriteBytes(File("source.atr"), source);
  const TRun run = Batch(Virtual(File("source.atr"), "off=300"), {"--out", "disk.atr"});
  EXPECT_EQ(run.Status, 3) << run.Err;
  EXPECT_NE(run.Err.find("No answer from the drive since sector 300: sectors 1 to 302"),
            std::string::npos)
      << run.Err;
  EXPECT_EQ(SameFromTheStart(ReadBytes(File("disk.partial.atr")), source, density_sd), 299);
}

// ENTER in the menu finds an interface again once it is plugged in again.
TEST_F(Program, HeadlessInterfacePluggedInAgainIsFoundByEnter) {
  const Bytes source = MakeAtr(density_sd);
  WriteBytes(File("source.atr"), source);
  // The second reading is of the whole disk: the first one's partial image is not resumed.
  const TRun run = Headless(Virtual(File("source.atr"), "unplug=300,replug=0"),
                            {"--save-as", "disk.atr", "--discard-partial"}, "1\r\r1\r");
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_NE(run.Err.find("Interface lost at sector 300"), std::string::npos) << run.Err;
  EXPECT_EQ(ReadBytes(File("disk.atr")), source);
}

struct TOutCase {
  const char* Name;
  std::string Out;
  std::string Drive;  // more virtual options
  int Exit;
  std::string Says;     // a part of the output
  std::string Written;  // the file that holds the image; empty: none
};

class BatchOut : public Program, public ::testing::WithParamInterface<TOutCase> {};

// The image's place is checked before any interface is opened.
TEST_P(BatchOut, ThePathSaysWhatIsWritten) {
  const TOutCase& c = GetParam();
  const TDensity density = c.Drive.empty() ? density_sd : density_dd;
  const Bytes source = MakeAtr(density);
  WriteBytes(File("source.atr"), source);
  fs::create_directory(File("folder"));
  const std::string trace = File("trace.txt").string();
  const TRun run =
      Batch(Virtual(File("source.atr"), c.Drive + (c.Drive.empty() ? "" : ",") + "trace=" + trace),
            {"--out", c.Out});
  EXPECT_EQ(run.Status, c.Exit) << run.Err;
  EXPECT_NE(run.Err.find(c.Says), std::string::npos) << run.Err;
  if (c.Exit == 2 || c.Exit == 4) {
    EXPECT_FALSE(fs::exists(File("disk.atr")));
  }
  if (c.Written.empty()) return;
  const Bytes image = ReadBytes(File(c.Written));
  if (archive::TAtr::KindOf(c.Written) == archive::image_xfd) {
    EXPECT_EQ(image, Bytes(source.begin() + 16, source.end()));  // the sectors alone
  } else {
    EXPECT_EQ(image, source);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, BatchOut,
    ::testing::Values(TOutCase{"standard_output", "-", "", 2, "cannot go to standard output", ""},
                      TOutCase{"a_folder", "folder", "", 2, "a folder, not an image file", ""},
                      TOutCase{"another_format", "disk.txt", "", 2,
                               ".atr (ATR), .xfd (XFD) or .atx (ATX)", ""},
                      TOutCase{"missing_folder", "nowhere/disk.atr", "", 4,
                               "does not exist; nothing was written", ""},
                      TOutCase{"no_extension", "disk", "", 0, "image written to", "disk.atr"},
                      TOutCase{"xfd", "disk.xfd", "", 0, "XFD image", "disk.xfd"},
                      TOutCase{"xfd_capitals", "disk.XFD", "", 0, "XFD image", "disk.XFD"},
                      TOutCase{"xfd_of_a_double_density_disk", "disk.xfd", "drive=percom", 4,
                               "Can't write sec.size:256 as XFD (use .atr)", ""}),
    [](const auto& info) { return std::string(info.param.Name); });

// A missing folder is refused before the interface exists: nothing asks the drive anything.
TEST_F(Program, BatchMissingFolderTouchesNoDrive) {
  const TRun run =
      Batch("virtual:pace=fast,trace=" + File("trace.txt").string(), {"--out", "nowhere/disk.atr"});
  EXPECT_EQ(run.Status, 4) << run.Err;
  EXPECT_FALSE(fs::exists(File("trace.txt")));
}

struct TIniCase {
  const char* Name;
  std::function<void(const fs::path&)> Make;
  std::string Why;
};

class BatchIni : public Program, public ::testing::WithParamInterface<TIniCase> {};

// The INI file beside the program that is no file to read: one warning, the defaults, and the
// disk is read.
TEST_P(BatchIni, AnIniThatCannotBeReadStopsNothing) {
  const TIniCase& c = GetParam();
  const Bytes source = MakeAtr(density_sd);
  WriteBytes(File("source.atr"), source);
  c.Make(File("pelmo.ini"));
  const TRun run = Batch(Virtual(File("source.atr")), {"--out", "disk.atr"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  size_t warnings = 0;
  for (const std::string& line : run.ErrLines()) {
    warnings += line.find("pelmo.ini") != std::string::npos;
    if (line.find("pelmo.ini") != std::string::npos) {
      EXPECT_NE(line.find(c.Why), std::string::npos) << line;
    }
  }
  EXPECT_EQ(warnings, 1u) << run.Err;
  EXPECT_EQ(ReadBytes(File("disk.atr")), source);
}

INSTANTIATE_TEST_SUITE_P(
    Files, BatchIni,
    ::testing::Values(TIniCase{"folder", [](const fs::path& p) { fs::create_directory(p); },
                               "it is a folder"},
                      TIniCase{"fifo", [](const fs::path& p) { ::mkfifo(p.c_str(), 0644); },
                               "not a regular file"},
                      TIniCase{"dangling_link",
                               [](const fs::path& p) {
                                 fs::create_symlink(p.parent_path() / "gone" / "x.ini", p);
                               },
                               "does not exist"}),
    [](const auto& info) { return std::string(info.param.Name); });

// ---- the batch command: the speed ----

struct TSpeedCase {
  const char* Name;
  std::string Ini;                // the [Rescue] section of the INI beside the program, or none
  std::vector<std::string> More;  // more options of the command
  std::string SpeedLine;          // after the format line; empty: none
  std::string Summary;            // what the summary line ends with
};

class BatchSpeed : public Program, public ::testing::WithParamInterface<TSpeedCase> {};

// The speed comes from --speed, else from the INI's [Rescue] Speed, else it is found out; the
// summary names a high one.
TEST_P(BatchSpeed, TheSpeedIsTheOneAskedFor) {
  const TSpeedCase& c = GetParam();
  const Bytes source = MakeAtr(density_sd);
  WriteBytes(File("source.atr"), source);
  if (!c.Ini.empty()) {
    std::ofstream(File("pelmo.ini"), std::ios::binary) << c.Ini;
  }
  std::vector<std::string> more = {"--out", "disk.atr"};
  more.insert(more.end(), c.More.begin(), c.More.end());
  const TRun run = Batch(Virtual(File("source.atr"), "speed=ultra:8"), more);
  EXPECT_EQ(run.Status, 0) << run.Err;
  const Lines lines = run.ErrLines();
  const auto format = std::find(lines.begin(), lines.end(), "tracks:40 sec/tr:18 sec.size:128");
  ASSERT_NE(format, lines.end()) << run.Err;
  if (c.SpeedLine.empty()) {
    EXPECT_NE(format[1].rfind("Speed:", 0), 0u) << run.Err;
  } else {
    EXPECT_EQ(format[1], c.SpeedLine);
  }
  ASSERT_FALSE(lines.empty());
  // What the summary says of the speed comes before the files beside the image.
  const std::string summary = lines.back().substr(0, lines.back().find("; report "));
  EXPECT_EQ(summary.substr(summary.size() - std::min(summary.size(), c.Summary.size())), c.Summary);
  EXPECT_EQ(ReadBytes(File("disk.atr")), source);
}

INSTANTIATE_TEST_SUITE_P(
    Speeds, BatchSpeed,
    ::testing::Values(TSpeedCase{"found_out",
                                 "",
                                 {},
                                 "Speed: divisor 8 (59,659 bit/s)",
                                 "; divisor 8, 0 sectors at standard speed"},
                      TSpeedCase{"standard_asked", "", {"--speed", "standard"}, "", "disk.atr"},
                      TSpeedCase{
                          "standard_in_the_ini", "[Rescue]\nSpeed=standard\n", {}, "", "disk.atr"},
                      TSpeedCase{"option_over_ini",
                                 "[Rescue]\nSpeed=standard\n",
                                 {"--speed", "auto"},
                                 "Speed: divisor 8 (59,659 bit/s)",
                                 "; divisor 8, 0 sectors at standard speed"}),
    [](const auto& info) { return std::string(info.param.Name); });

// After a rescue at high speed, space in the menu sets the bus to its standard speed and asks
// the drive's status there, as it always has.
TEST_F(Program, HeadlessSpaceAfterAHighSpeedRescueAsksTheStatusAtStandardSpeed) {
  WriteBytes(File("source.atr"), MakeAtr(density_sd));
  const TRun run =
      Headless(Virtual(File("source.atr"), "speed=ultra:8,trace=" + File("trace.txt").string()),
               {"--save-as", "disk.atr"}, "1\r ");
  EXPECT_EQ(run.Status, 0) << run.Err;
  // The last status frame of the run (the space key's) went out at divisor 40's rate.
  std::string rate;
  std::string rateAtLastStatus;
  for (const std::string& line : SplitLines(ReadText(File("trace.txt")))) {
    if (const auto at = line.find(" settings bit rate "); at != std::string::npos) {
      rate = line.substr(at + 19, line.find(' ', at + 19) - at - 19);
    }
    if (line.find(" frame-taken 31 53 ") != std::string::npos) rateAtLastStatus = rate;
  }
  EXPECT_EQ(rateAtLastStatus, "18867.9");
}

// ---- in-process: what the sector map and the form's fields show after a run ----

class RescueInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    Config = std::make_unique<ui::TConfig>((Dir / "pelmo.ini").string());
    ConfigField = Config.get();
    Screen = std::make_unique<ui::TAtariScreen>(nullptr, &ConfigField);
  }
  // One rescue of image on a fresh drive object; Screen, Map and AtrImage outlive it.
  transfer::TRescueResult RescueOnce(const std::string& options, const std::string& out) {
    std::string error;
    auto ftdi = sim::CreateVirtualInterface(options, error);
    EXPECT_NE(ftdi, nullptr) << error;
    if (ftdi == nullptr) return {};
    sio::TAtari atari(*ftdi, app::CommandWiring(*Config),
                      [](const std::string& text) { platform::Dialogs().ShowError(text); });
    EXPECT_TRUE(atari.Open());
    atari.SetPokeyDivisor(40);
    sio::TTenfifty drive(atari, 0x31);
    drive.GetStatus();
    drive.GetPercom();
    app::TScreenEvents events(*Screen, &ConfigField, Map);
    transfer::TRescueContext context{App, events, atari, AtrImage, States};
    transfer::TRescueResult result = testsupport::RescueInProcess(context, drive, out);
    atari.Close();
    return result;
  }

  testsupport::TTempDir Dir{"pelmo-rescue"};
  platform::THeadlessApplication App{-1, stderr};
  platform::TOptionDialogs Dialogs{{}, stderr};
  const app::TPlatformScope Scope{&App, &Dialogs, nullptr, nullptr};
  std::unique_ptr<ui::TConfig> Config;
  ui::TConfig* ConfigField = nullptr;
  std::unique_ptr<ui::TAtariScreen> Screen;
  platform::TSaveDialogOptions Save{".atr", "Atari image ATR|*.atr", "", true, true, true};
  archive::TAtr* AtrImage = nullptr;
  std::unique_ptr<archive::TSectorStates> States;
  std::unique_ptr<ui::TDiskMap> Map;
};

TEST_F(RescueInProcess, MapHoldsEverySectorsStateAndStaysUntilTheNextRun) {
  WriteBytes(Dir / "source.atr", MakeAtr(density_sd, {5, 700}));
  const transfer::TRescueResult first = RescueOnce(
      "pace=fast,flaky=9,bad=12,image=" + (Dir / "source.atr").string(), (Dir / "a").string());

  EXPECT_EQ(first.Outcome, transfer::rescue_completed);
  EXPECT_EQ(first.Total, 720);
  EXPECT_EQ(first.SectorsRead, 719);
  EXPECT_EQ(first.BadSectors, 1);
  EXPECT_TRUE(first.ImageWritten);
  ASSERT_NE(Map, nullptr);
  ui::TDiskMap* firstMap = Map.get();
  EXPECT_EQ(Screen->DiskMap, firstMap);
  for (uint16_t n = 1; n <= 720; ++n) {
    const archive::sectStatus expected = n == 12              ? archive::sect_bad_status
                                         : n == 5 || n == 700 ? archive::sect_empty_status
                                                              : archive::sect_ok_status;
    ASSERT_EQ(Map->Status(n), expected) << "sector " << n;
  }
  EXPECT_FALSE(Map->Visible);
  EXPECT_FALSE(Screen->OverlayShown);
  EXPECT_EQ(Screen->OverlayWindow, (std::array<uint8_t, 4>{4, 1, 35, 4}));
  EXPECT_EQ(Screen->BottomLine, 20);
  EXPECT_EQ(AtrImage, nullptr);
  // The overlay holds the last sector's bytes, row 1 from column 4, unconverted.
  const Bytes source = MakeAtr(density_sd, {5, 700});
  for (size_t i = 0; i < 128; ++i) {
    ASSERT_EQ(Screen->OverlayBuffer[(1 + i / 32) * 40 + 4 + i % 32],
              source[SectorPlace(density_sd, 720) + i]);
  }

  // The next run replaces the map with one of its own geometry.
  WriteBytes(Dir / "ed.atr", MakeAtr(density_ed));
  const transfer::TRescueResult second =
      RescueOnce("pace=fast,drive=percom,image=" + (Dir / "ed.atr").string(), (Dir / "b").string());
  EXPECT_EQ(second.Outcome, transfer::rescue_completed);
  ASSERT_NE(Map, nullptr);
  EXPECT_EQ(Screen->DiskMap, Map.get());
  EXPECT_EQ(Map->SectorCount, 1040);
  EXPECT_EQ(Map->Status(1040), archive::sect_ok_status);
}

}  // namespace
