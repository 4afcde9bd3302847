// The catalog end to end on the real program and the virtual drive: a series of disks added and
// then listed, paired and found; a write added; the catalog switched off, or one that cannot be
// opened, never stopping a rescue; the catalog command's usage. On SQLite here, and on the
// PostgreSQL server of scripts/pg-test.sh.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/Hash.h"
#include "tests/support/CatalogPlace.h"
#include "tests/support/DosImages.h"
#include "tests/support/ProgramFixture.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Bytes;
using testsupport::Lines;
using testsupport::ReadText;
using testsupport::TCatalogKind;
using testsupport::TRun;
using testsupport::WriteBytes;

Bytes DosDisk(const std::vector<testsupport::TDiskFile>& files) {
  return testsupport::MakeDosImage(testsupport::flavour_dos20, sio::kSingleDensity, files).File;
}

size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class CatalogProgram : public testsupport::Program,
                       public ::testing::WithParamInterface<TCatalogKind> {
 protected:
  void SetUp() override {
    Program::SetUp();
    Place = std::make_unique<testsupport::TCatalogPlace>(GetParam(), Dir.Path());
    if (Place->Where().empty()) GTEST_SKIP() << Place->Reason();
  }
  void TearDown() override { Place.reset(); }

  TRun Catalog(std::vector<std::string> args) {
    args.insert(args.begin(), "catalog");
    args.insert(args.end(), {"--catalog", Place->Where()});
    return Run(args);
  }

  // Waits until stderr holds text count times (or the deadline passes).
  void WaitFor(const std::string& text, size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (CountOf(ReadText(File("err.txt")), text) < count) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no " << count << " x \"" << text << "\" in time";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::unique_ptr<testsupport::TCatalogPlace> Place;
};

// Three disks in a series, the third the first one again: three rows with their numbered
// labels; dupes pairs the first and the third; find --file finds a file by its name; show and
// export give what was added.
TEST_P(CatalogProgram, ASeriesOfThreeDisksIsListedPairedAndFound) {
  const Bytes first = DosDisk(
      {{"GAME.COM", testsupport::Pattern(900, 1)}, {"NOTES.TXT", testsupport::Pattern(200, 2)}});
  const Bytes second = DosDisk({{"OTHER.COM", testsupport::Pattern(700, 3)}});
  WriteBytes(File("one.atr"), first);
  WriteBytes(File("two.atr"), second);
  fs::create_directory(File("out"));
  fs::remove(File("err.txt"));
  const pid_t pid =
      Start({"rescue", "--series", "--drive", "2", "--out", File("out/disk-%d.atr").string(),
             "--no-picture", "--label", "Box %02d", "--side", "b", "--note", "from the attic",
             "--catalog", Place->Where(), "--interface",
             "virtual:pace=fast,drive=none,d2.disks=" + File("one.atr").string() + "+" +
                 File("two.atr").string() + "+" + File("one.atr").string() + ",d2.change=0.3"},
            "");
  WaitFor("pelmo: take the disk out of D2", 3);
  ::kill(pid, SIGINT);
  const TRun series = Wait(pid);
  ASSERT_EQ(series.Status, 0) << series.Err;
  EXPECT_EQ(CountOf(series.Err, "catalog cannot") + CountOf(series.Err, "not added"), 0u)
      << series.Err;

  const TRun list = Catalog({"list"});
  EXPECT_EQ(list.Status, 0) << list.Err;
  const Lines rows = testsupport::SplitLines(list.Out);
  ASSERT_EQ(rows.size(), 3u) << list.Out;
  for (int n = 1; n <= 3; ++n) {
    const std::string& row = rows[n - 1];
    EXPECT_EQ(row.rfind(std::to_string(n) + " ", 0), 0u) << row;
    EXPECT_NE(row.find("rescue D2"), std::string::npos) << row;
    EXPECT_NE(row.find("\"Box 0" + std::to_string(n) + "\" side B"), std::string::npos) << row;
    EXPECT_NE(row.find(File("out/disk-" + std::to_string(n) + ".atr").string()), std::string::npos)
        << row;
  }

  const TRun dupes = Catalog({"dupes"});
  EXPECT_EQ(dupes.Status, 0) << dupes.Err;
  const Bytes data(first.begin() + 16, first.end());
  const Lines paired = testsupport::SplitLines(dupes.Out);
  ASSERT_EQ(paired.size(), 3u) << dupes.Out;
  EXPECT_EQ(paired[0], "same data (SHA-1 " + platform::HashesOf(data).Sha1 + ") on 2 disks:");
  EXPECT_EQ(paired[1].rfind("  1 ", 0), 0u) << paired[1];
  EXPECT_EQ(paired[2].rfind("  3 ", 0), 0u) << paired[2];

  const TRun found = Catalog({"find", "--file", "game*"});
  EXPECT_EQ(found.Status, 0) << found.Err;
  const Lines hits = testsupport::SplitLines(found.Out);
  ASSERT_EQ(hits.size(), 4u) << found.Out;
  EXPECT_EQ(hits[0].rfind("1 ", 0), 0u) << hits[0];
  EXPECT_EQ(hits[1], "      GAME.COM  900 bytes  SHA-1 " +
                         platform::HashesOf(testsupport::Pattern(900, 1)).Sha1 + "  intact");
  EXPECT_EQ(hits[2].rfind("3 ", 0), 0u) << hits[2];
  EXPECT_EQ(Catalog({"find", "--file", "NONE*"}).Status, 1);
  EXPECT_EQ(Catalog({"find", "--label", "box 02"}).Out.rfind("2 ", 0), 0u);

  const TRun shown = Catalog({"show", "2"});
  EXPECT_EQ(shown.Status, 0) << shown.Err;
  for (const std::string& part :
       {std::string("Label:          Box 02\n"), std::string("Side:           B\n"),
        std::string("Note:           from the attic\n"), std::string("DOS:            Atari DOS"),
        "File SHA-256:   " + platform::HashesOf(second).Sha256 + "\n",
        "Data CRC-32:    " + platform::HashesOf(Bytes(second.begin() + 16, second.end())).Crc32,
        std::string("      OTHER.COM  700 bytes")}) {
    EXPECT_NE(shown.Out.find(part), std::string::npos) << part << "\n" << shown.Out;
  }
  EXPECT_EQ(Catalog({"show", "4"}).Status, 1);

  const TRun json = Catalog({"export", "--json"});
  ASSERT_EQ(json.Status, 0) << json.Err;
  const nlohmann::json all = nlohmann::json::parse(json.Out);
  ASSERT_EQ(all["disks"].size(), 3u);
  EXPECT_EQ(all["disks"][1]["label"], "Box 02");
  EXPECT_EQ(all["disks"][0]["files"][1]["path"], "NOTES.TXT");
  EXPECT_EQ(all["disks"][0]["data_hashes"]["sha1"], platform::HashesOf(data).Sha1);
  const TRun csv = Catalog({"export", "--csv"});
  const Lines table = testsupport::SplitLines(csv.Out);
  ASSERT_EQ(table.size(), 4u) << csv.Out;
  EXPECT_EQ(table[0].rfind("id,added,kind,image,", 0), 0u);
  EXPECT_NE(table[3].find(",Box 03,B,from the attic,2,0"), std::string::npos) << table[3];
}

// A write adds the image it wrote; a rescue adds the disk unless the catalog is switched off
// (--no-catalog, or [Catalog] Enabled=0); the settings' [Catalog] Database is where it goes.
TEST_P(CatalogProgram, AWriteAndARescueAddTheirDisksUnlessSwitchedOff) {
  const Bytes disk = DosDisk({{"GAME.COM", testsupport::Pattern(900, 1)}});
  WriteBytes(File("image.atr"), disk);
  WriteBytes(File("drive.atr"), testsupport::MakeAtr(testsupport::density_sd));
  const std::string drive = "virtual:pace=fast,image=" + File("drive.atr").string() +
                            ",save=" + File("drive.atr").string();
  const TRun write = Run({"write", "image.atr", "--yes", "--interface", drive, "--catalog",
                          Place->Where(), "--label", "written"});
  ASSERT_EQ(write.Status, 0) << write.Err;

  const std::string source = Virtual(File("image.atr"));
  EXPECT_EQ(Batch(source, {"--out", "off.atr", "--no-catalog", "--catalog", Place->Where()}).Status,
            0);
  const std::string off = "[Catalog]\nEnabled=0\nDatabase=" + Place->Where() + "\n";
  WriteBytes(File("off.ini"), Bytes(off.begin(), off.end()));
  EXPECT_EQ(Batch(source, {"--out", "ini-off.atr", "--config", File("off.ini").string()}).Status,
            0);
  const std::string on = "[Catalog]\nDatabase=" + Place->Where() + "\n";
  WriteBytes(File("on.ini"), Bytes(on.begin(), on.end()));
  const TRun read = Batch(source, {"--out", "read.atr", "--config", File("on.ini").string()});
  EXPECT_EQ(read.Status, 0) << read.Err;

  const Lines rows = testsupport::SplitLines(Catalog({"list"}).Out);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0].find("write D1"), std::string::npos) << rows[0];
  EXPECT_NE(rows[0].find("\"written\"  " + File("image.atr").string()), std::string::npos)
      << rows[0];
  EXPECT_NE(rows[1].find("rescue D1"), std::string::npos) << rows[1];
  EXPECT_NE(rows[1].find(File("read.atr").string()), std::string::npos) << rows[1];
  // The disk written and the disk read back hold the same data.
  const Lines paired = testsupport::SplitLines(Catalog({"dupes"}).Out);
  ASSERT_FALSE(paired.empty());
  EXPECT_NE(paired[0].find("on 2 disks"), std::string::npos) << paired[0];

  // An image whose report tells of a bad sector in a file: that file is damaged on the disk
  // written too.
  const testsupport::TDosImage dos =
      testsupport::MakeDosImage(testsupport::flavour_dos20, sio::kSingleDensity,
                                {{"GAME.COM", testsupport::Pattern(900, 1)}});
  const std::string bad = "bad=" + std::to_string(dos.Sectors.at("GAME.COM").at(2));
  ASSERT_EQ(Batch(Virtual(File("image.atr"), bad), {"--out", "bad.atr", "--no-catalog"}).Status, 1);
  ASSERT_EQ(
      Run({"write", "bad.atr", "--yes", "--interface", drive, "--catalog", Place->Where()}).Status,
      0);
  const std::string shown = Catalog({"show", "3"}).Out;
  EXPECT_NE(shown.find("      GAME.COM  "), std::string::npos) << shown;
  EXPECT_NE(shown.find("damaged: "), std::string::npos) << shown;
}

// Two reads of one disk, each with a bad sector of its own, merged: the merged image is a row
// of its own; a disk the lists of known dumps ([Catalog] Dats) hold gets the name they give it,
// and one they do not hold gets none.
TEST_P(CatalogProgram, AMergeIsAddedAndAKnownDumpIsNamed) {
  const Bytes disk = DosDisk({{"GAME.COM", testsupport::Pattern(900, 1)}});
  WriteBytes(File("source.atr"), disk);
  WriteBytes(File("other.atr"), DosDisk({{"OTHER.COM", testsupport::Pattern(700, 3)}}));
  for (const char* read : {"one", "two"}) {
    const std::string bad = std::string(read) == "one" ? "bad=20" : "bad=30";
    const TRun run = Batch(Virtual(File("source.atr"), bad),
                           {"--out", std::string(read) + ".atr", "--no-catalog", "--no-picture"});
    ASSERT_EQ(run.Status, 1) << run.Err;
  }
  fs::create_directory(File("dats"));
  const std::string dat =
      "<?xml version=\"1.0\"?>\n<datafile><header><name>Test list</name></header>\n"
      "<game name=\"Zap (1983)(Ours)\"><description>Zap</description>"
      "<rom name=\"Zap.atr\" size=\"" +
      std::to_string(disk.size()) + "\" sha1=\"" + platform::HashesOf(disk).Sha1 +
      "\"/></game></datafile>\n";
  WriteBytes(File("dats/list.dat"), Bytes(dat.begin(), dat.end()));
  // The settings beside the program, which merge reads.
  const std::string ini =
      "[Catalog]\nDatabase=" + Place->Where() + "\nDats=" + File("dats").string() + "\n";
  WriteBytes(File("pelmo.ini"), Bytes(ini.begin(), ini.end()));

  const TRun merge = Run({"merge", "one.atr", "two.atr", "--out", "merged.atr", "--label", "both"});
  ASSERT_EQ(merge.Status, 0) << merge.Err;
  ASSERT_EQ(testsupport::ReadBytes(File("merged.atr")), disk);
  const TRun other = Batch(Virtual(File("other.atr")), {"--out", "other-read.atr"});
  ASSERT_EQ(other.Status, 0) << other.Err;

  const Lines rows = testsupport::SplitLines(Catalog({"list"}).Out);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0].find("merge  720 sectors, 0 bad"), std::string::npos) << rows[0];
  EXPECT_NE(rows[0].find("\"both\"  " + File("merged.atr").string()), std::string::npos) << rows[0];
  const std::string merged = Catalog({"show", "1"}).Out;
  EXPECT_NE(merged.find("Known dump:     Zap (1983)(Ours)\n"), std::string::npos) << merged;
  EXPECT_NE(merged.find("      GAME.COM  900 bytes"), std::string::npos) << merged;
  EXPECT_EQ(Catalog({"show", "2"}).Out.find("Known dump"), std::string::npos);
}

// The window's rescue adds its disk as the batch command's does, to the catalog its settings
// name; one that cannot be opened is a line of the screen, and the rescue is whole.
TEST_P(CatalogProgram, TheWindowsRescueAddsItsDisk) {
  WriteBytes(File("source.atr"), DosDisk({{"GAME.COM", testsupport::Pattern(900, 1)}}));
  const std::string ini = "[Catalog]\nDatabase=" + Place->Where() + "\n";
  WriteBytes(File("settings.ini"), Bytes(ini.begin(), ini.end()));
  const TRun run = Headless(Virtual(File("source.atr")),
                            {"--save-as", "disk.atr", "--config", "settings.ini"}, "1\r");
  EXPECT_EQ(run.Status, 0) << run.Err;
  const Lines rows = testsupport::SplitLines(Catalog({"list"}).Out);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].find("rescue D1  720 sectors, 0 bad  Atari DOS"), std::string::npos) << rows[0];
  EXPECT_NE(rows[0].find(File("disk.atr").string()), std::string::npos) << rows[0];

  WriteBytes(File("plain"), {1});
  const std::string broken = "[Catalog]\nDatabase=" + File("plain/catalog.db").string() + "\n";
  WriteBytes(File("broken.ini"), Bytes(broken.begin(), broken.end()));
  const TRun again = Headless(Virtual(File("source.atr")),
                              {"--save-as", "again.atr", "--config", "broken.ini"}, "1\r");
  EXPECT_EQ(again.Status, 0) << again.Err;
  EXPECT_EQ(CountOf(again.Err, "the catalog cannot be opened: "), 1u) << again.Err;
  EXPECT_TRUE(fs::exists(File("again.atr")));
}

std::string KindName(const ::testing::TestParamInfo<TCatalogKind>& info) {
  return testsupport::CatalogKindName(info.param);
}

INSTANTIATE_TEST_SUITE_P(Databases, CatalogProgram,
                         ::testing::Values(testsupport::catalog_sqlite,
                                           testsupport::catalog_postgres),
                         KindName);

using testsupport::Program;

// A catalog that cannot be opened is one warning, and the disk is read all the same.
TEST_F(Program, ACatalogThatCannotBeOpenedIsOneWarning) {
  WriteBytes(File("source.atr"), testsupport::MakeAtr(testsupport::density_sd));
  WriteBytes(File("plain"), {1});
  const TRun run = Batch(Virtual(File("source.atr")),
                         {"--out", "disk.atr", "--catalog", File("plain/catalog.db").string()});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(testsupport::ReadBytes(File("disk.atr")),
            testsupport::MakeAtr(testsupport::density_sd));
  EXPECT_EQ(CountOf(run.Err, "pelmo: the catalog cannot be opened: "), 1u) << run.Err;
  const Lines lines = run.ErrLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("pelmo: 720 of 720 sectors read", 0), 0u) << lines.back();
}

// What the catalog command refuses, each with its line and exit status 2; a catalog that cannot
// be opened is 8.
TEST_F(Program, CatalogCommandUsage) {
  WriteBytes(File("plain"), {1});
  const std::string db = File("catalog.db").string();
  struct {
    std::vector<std::string> Args;
    int Status;
    std::string Line;
  } const cases[] = {
      {{"catalog"}, 2, "catalog needs an action"},
      {{"catalog", "sort"}, 2, "unknown catalog action sort"},
      {{"catalog", "show", "--catalog", db}, 2, "show needs the number of a disk"},
      {{"catalog", "show", "x1", "--catalog", db}, 2, "show needs the number of a disk"},
      {{"catalog", "list", "more"}, 2, "unexpected argument more"},
      {{"catalog", "find", "--catalog", db}, 2, "find needs one of"},
      {{"catalog", "find", "--file", "A", "--label", "B", "--catalog", db}, 2, "find needs one of"},
      {{"catalog", "find", "--hash", "xyz"}, 2, "for --hash"},
      {{"catalog", "export", "--csv", "--json", "--catalog", db}, 2, "--csv or --json"},
      {{"rescue", "--out", "a.atr", "--side", "C"}, 2, "for --side (A or B)"},
      {{"catalog", "list", "--catalog", File("plain/catalog.db").string()},
       8,
       "the catalog cannot be opened"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Args.back());
    const TRun run = Run(c.Args);
    EXPECT_EQ(run.Status, c.Status) << run.Err;
    EXPECT_NE(run.Err.find(c.Line), std::string::npos) << run.Err;
  }
  const TRun help = Run({"catalog", "--help"});
  EXPECT_EQ(help.Status, 0);
  EXPECT_NE(help.Out.find("  --file PATTERN"), std::string::npos) << help.Out;
}

}  // namespace
