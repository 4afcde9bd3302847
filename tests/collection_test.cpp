// pelmo identify and pelmo merge, the program itself: a small DAT written here names an image by
// its file and by its sector data (the ATR and the XFD of one disk both), a library copy names
// a disk read with bad sectors; reads of the virtual drive with different bad sectors merge into
// the disk, a conflict is listed, the library fills what no read got.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archive/Report.h"
#include "tests/support/ProgramFixture.h"

namespace {

using namespace testsupport;

class Collection : public Program {
 protected:
  void SetUp() override {
    Program::SetUp();
    Disk = MakeAtr(density_sd, {5, 6, 7, 8});
    WriteBytes(File("source.atr"), Disk);
  }

  // A rescue of the source disk through the virtual drive into name, its bad sectors as given.
  void Read(const std::string& name, const std::string& faults) {
    const TRun run = Batch(Virtual(File("source.atr"), faults), {"--out", name});
    ASSERT_EQ(run.Status, 1) << run.Err;
    ASSERT_TRUE(fs::exists(File(name)));
  }

  // A DAT with one game whose rom has the digests tools give of file.
  std::string DatOf(const std::string& game, const fs::path& file, const std::string& rom) {
    return "<?xml version=\"1.0\"?>\n"
           "<!DOCTYPE datafile PUBLIC \"-//Logiqx//DTD ROM Management Datafile//EN\" "
           "\"http://www.logiqx.com/Dats/datafile.dtd\">\n"
           "<datafile>\n"
           "  <header><name>Test list</name></header>\n"
           "  <game name=\"" +
           game + "\">\n    <description>" + game + "</description>\n    <rom name=\"" + rom +
           "\" size=\"" + std::to_string(fs::file_size(file)) + "\" crc=\"" +
           DigestBy("crc32", file) + "\" md5=\"" + DigestBy("md5sum", file) + "\" sha1=\"" +
           DigestBy("sha1sum", file) + "\"/>\n  </game>\n</datafile>\n";
  }

  void WriteText(const fs::path& path, const std::string& text) {
    WriteBytes(path, Bytes(text.begin(), text.end()));
  }

  Bytes Disk;
};

// A list of XFD dumps (digests of raw sector data) knows the XFD by its file and the ATR of the
// same disk by its data; an ATR list knows its ATR by the file only. A disk in neither is a new
// find, exit 1.
TEST_F(Collection, IdentifyByFileAndByData) {
  WriteBytes(File("disk.atr"), Disk);
  WriteBytes(File("disk.xfd"), Bytes(Disk.begin() + 16, Disk.end()));
  Bytes other = Disk;
  other[16 + 200] ^= 0x40;
  WriteBytes(File("other.atr"), other);
  fs::create_directory(File("dats"));
  WriteText(File("dats/xfd.dat"), DatOf("Zap (1983)(Ours)", File("disk.xfd"), "Zap.xfd"));
  WriteText(File("atr.xml"), DatOf("Zap (1983)(Ours)[atr]", File("disk.atr"), "Zap.atr"));

  const TRun known = Run({"identify", "disk.atr", "disk.xfd", "--dat", "dats", "--dat", "atr.xml"});
  EXPECT_EQ(known.Status, 0) << known.Err;
  EXPECT_EQ(known.Out,
            "disk.atr: known dump: Zap (1983)(Ours) in Test list (Zap.xfd, by its sector data)\n"
            "disk.atr: known dump: Zap (1983)(Ours)[atr] in Test list (Zap.atr, by the file)\n"
            "disk.xfd: known dump: Zap (1983)(Ours) in Test list (Zap.xfd, by the file)\n");
  EXPECT_EQ(known.Err, "");

  const TRun unknown = Run({"identify", "disk.atr", "other.atr", "--dat", "atr.xml"});
  EXPECT_EQ(unknown.Status, 1) << unknown.Err;
  EXPECT_EQ(unknown.Out,
            "disk.atr: known dump: Zap (1983)(Ours)[atr] in Test list (Zap.atr, by the file)\n"
            "other.atr: not in the lists: a new find\n");
}

// A DAT that is not well-formed, or no DAT, is one line naming its file and line; the others
// are still used. What identify cannot use at all is a usage error.
TEST_F(Collection, AMalformedDatIsOneLineWithItsLineNumber) {
  WriteBytes(File("disk.atr"), Disk);
  WriteText(File("good.dat"), DatOf("Zap", File("disk.atr"), "Zap.atr"));
  WriteText(File("broken.dat"), "<datafile>\n  <game name=\"a\">\n  </gam>\n</datafile>\n");
  const TRun run = Run({"identify", "disk.atr", "--dat", "broken.dat", "--dat", "good.dat"});
  EXPECT_EQ(run.Status, 4);
  ASSERT_EQ(run.ErrLines().size(), 1u) << run.Err;
  EXPECT_EQ(run.ErrLines()[0].rfind("pelmo: broken.dat: line 3: ", 0), 0u) << run.Err;
  EXPECT_EQ(run.Out, "disk.atr: known dump: Zap in Test list (Zap.atr, by the file)\n");

  EXPECT_EQ(Run({"identify", "--dat", "good.dat"}).Status, 2);
  EXPECT_EQ(Run({"identify", "disk.atr", "--bogus"}).Status, 2);
  const TRun missing = Run({"identify", "nothing.atr", "--dat", "good.dat"});
  EXPECT_EQ(missing.Status, 4);
  EXPECT_EQ(missing.ErrLines().size(), 1u) << missing.Err;
}

// A read with bad sectors (its report says which) matches the library's copy in every good
// sector; an image without a report matches only a copy equal in every sector.
TEST_F(Collection, IdentifyFindsTheLibrarysCopy) {
  Read("read.atr", "bad=17/400");
  fs::create_directories(File("lib/sub"));
  fs::copy_file(File("source.atr"), File("lib/sub/Zap.atr"));
  Bytes unlike = Disk;
  unlike[16 + 128 * 30] ^= 1;
  WriteBytes(File("lib/Unlike.ATR"), unlike);
  // Another read with its report of bad sectors is no known-good copy, though it agrees.
  Read("lib/Reread.atr", "bad=17/400");
  const TRun run = Run({"identify", "read.atr", "--library", "lib"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out,
            "read.atr: matches lib/sub/Zap.atr in all 718 good sectors; its copy holds the 2 bad "
            "ones\n");

  fs::copy_file(File("read.atr"), File("bare.atr"));  // no report: all of it counts
  const TRun bare = Run({"identify", "bare.atr", "--library", "lib"});
  EXPECT_EQ(bare.Status, 1) << bare.Err;
  EXPECT_EQ(bare.Out, "bare.atr: not in the lists: a new find\n");

  // A library image that is none is its line once, exit 4; the others are still looked at.
  WriteBytes(File("lib/Broken.atr"), {'n', 'o'});
  const TRun broken = Run({"identify", "read.atr", "bare.atr", "--library", "lib"});
  EXPECT_EQ(broken.Status, 4);
  EXPECT_EQ(broken.Out.rfind("read.atr: matches lib/sub/Zap.atr", 0), 0u) << broken.Out;
  ASSERT_EQ(broken.ErrLines().size(), 1u) << broken.Err;
  EXPECT_EQ(broken.ErrLines()[0].rfind("pelmo: lib/Broken.atr: ", 0), 0u) << broken.Err;
}

// Two reads with different bad sectors give the disk; the merged report says where each
// sector came from and reads back as a rescue's.
TEST_F(Collection, TwoReadsMergeIntoTheDisk) {
  Read("one.atr", "bad=17/400");
  Read("two.xfd", "bad=18");
  EXPECT_NE(ReadBytes(File("one.atr")), Disk);
  const TRun run = Run({"merge", "one.atr", "two.xfd", "--out", "merged.atr"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(ReadBytes(File("merged.atr")), Disk);
  EXPECT_EQ(run.ErrLines().back(),
            "pelmo: 2 reads merged into merged.atr: 720 sectors, 716 good, 4 empty, 0 bad, 0 "
            "conflicts; report merged.txt");
  const std::string report = ReadText(File("merged.txt"));
  EXPECT_NE(report.find("Merged from:   one.atr, two.xfd\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\nWhere each sector came from:\none.atr: 1-16,18-399,401-720\n"
                        "two.xfd: 17,400\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("Conflicts (good in two reads, different bytes; the first kept):\nnone"),
            std::string::npos);
  EXPECT_NE(report.find("SHA-1:         " + DigestBy("sha1sum", File("merged.atr")) + "\n"),
            std::string::npos);
  uint8_t tracks = 0;
  uint16_t perTrack = 0;
  uint16_t bytes = 0;
  uint8_t sides = 0;
  std::vector<archive::sectStatus> states;
  std::string error;
  ASSERT_TRUE(archive::ReadReportStates(report, tracks, perTrack, bytes, sides, states, error))
      << error;
  EXPECT_EQ(states.size(), 720u);
  EXPECT_EQ(std::count(states.begin(), states.end(), archive::sect_bad_status), 0);
}

// A sector good in two reads with different bytes: listed, the first read's kept, exit 1. A
// sector in no read stays bad; the library's copy fills it and is named as its source.
TEST_F(Collection, AConflictIsListedAndTheLibraryFills) {
  Read("one.atr", "bad=17/400");
  Read("two.atr", "bad=17");
  Bytes two = ReadBytes(File("two.atr"));
  two[SectorPlace(density_sd, 30) + 5] ^= 0x10;
  WriteBytes(File("two.atr"), two);

  const TRun conflict = Run({"merge", "one.atr", "two.atr", "--out", "merged.atr"});
  EXPECT_EQ(conflict.Status, 1) << conflict.Err;
  EXPECT_NE(conflict.Err.find("pelmo: conflict: sector 30: one.atr and two.atr differ; "
                              "one.atr's bytes kept\n"),
            std::string::npos)
      << conflict.Err;
  EXPECT_EQ(ReadBytes(File("merged.atr")), Without(Disk, density_sd, {17}));
  EXPECT_NE(ReadText(File("merged.txt")).find("\nno read: 17\n"), std::string::npos);
  EXPECT_EQ(Run({"merge", "one.atr", "two.atr", "--out", "merged.atr"}).Status, 4)
      << "an image that exists is left alone";

  fs::create_directory(File("lib"));
  fs::copy_file(File("source.atr"), File("lib/Zap.atr"));
  const TRun filled = Run(
      {"merge", "one.atr", "two.atr", "--out", "merged.atr", "--overwrite", "--library", "lib"});
  EXPECT_EQ(filled.Status, 1) << filled.Err;  // the conflict stays
  EXPECT_EQ(ReadBytes(File("merged.atr")), Disk);
  EXPECT_NE(filled.Err.find("pelmo: 1 sectors from the library's lib/Zap.atr\n"), std::string::npos)
      << filled.Err;
  EXPECT_NE(ReadText(File("merged.txt")).find("\nlibrary: lib/Zap.atr: 17\n"), std::string::npos);
}

// Reads of another layout, or one without its report, are refused with one line.
TEST_F(Collection, MergeRefusesWhatItCannotUse) {
  Read("one.atr", "bad=17");
  WriteBytes(File("ed.atr"), MakeAtr(density_ed));
  fs::copy_file(File("one.txt"), File("ed.txt"));
  WriteBytes(File("bare.atr"), Disk);
  struct TCase {
    std::vector<std::string> Args;
    int Status;
  };
  const TCase cases[] = {
      {{"merge", "one.atr", "ed.atr", "--out", "m.atr"}, 4},
      {{"merge", "one.atr", "bare.atr", "--out", "m.atr"}, 4},
      {{"merge", "one.atr", "--out", "m.atr"}, 2},
      {{"merge", "one.atr", "one.atr"}, 2},
      {{"merge", "one.atr", "bare.atr", "--out", "one.atr", "--overwrite"}, 2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Args[2]);
    const TRun run = Run(c.Args);
    EXPECT_EQ(run.Status, c.Status);
    EXPECT_EQ(run.ErrLines().size(), 1u) << run.Err;
    EXPECT_FALSE(fs::exists(File("m.atr")));
  }
}

// With [Catalog] Dats set, a finished rescue says whether its disk is in the lists: its last
// lines in the headless program, the result screen in the window.
TEST_F(Collection, TheWindowsRescueSaysWhetherTheDiskIsKnown) {
  fs::create_directory(File("dats"));
  WriteText(File("dats/list.dat"), DatOf("Zap (1983)(Ours)", File("source.atr"), "Zap.atr"));
  WriteText(File("settings.ini"), "[Catalog]\nDats=" + File("dats").string() + "\n");
  const TRun known = Headless(Virtual(File("source.atr")),
                              {"--save-as", "disk.atr", "--config", "settings.ini"}, "1\r");
  EXPECT_EQ(known.Status, 0) << known.Err;
  const Lines lines = known.ErrLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "known dump: Zap (1983)(Ours)"), lines.end())
      << known.Err;

  const TRun unknown = Headless(Virtual(File("source.atr"), "bad=17"),
                                {"--save-as", "other.atr", "--config", "settings.ini"}, "1\r");
  const Lines unknownLines = unknown.ErrLines();
  EXPECT_NE(std::find(unknownLines.begin(), unknownLines.end(), "not in the lists: a new find"),
            unknownLines.end())
      << unknown.Err;
}

}  // namespace
