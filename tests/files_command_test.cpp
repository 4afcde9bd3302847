// pelmo ls and pelmo extract, the program itself on images of each DOS the tests make: every
// file listed and copied out byte for byte; a damaged file copied as far as it goes, with its
// line and exit 1; hostile names and links that never lead a file outside the folder; what is
// no disk image refused with one line and exit 4. Then a rescue through the virtual drive with
// a bad sector inside a file, and one in free space, and what its report and last lines say.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "archive/Atx.h"
#include "tests/support/DosImages.h"
#include "tests/support/ProgramFixture.h"

namespace {

using testsupport::Pattern;
using testsupport::TDiskFile;
using testsupport::TDosImage;
using testsupport::TRun;
namespace fs = std::filesystem;

class Files : public testsupport::Program {
 protected:
  std::string Image(const TDosImage& image, const std::string& name = "disk.atr") {
    testsupport::WriteBytes(File(name), image.File);
    return name;
  }
  std::vector<std::string> ExtractedFiles(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
      if (item.is_regular_file())
        found.push_back(fs::relative(item.path(), folder).generic_string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }
};

const std::vector<TDiskFile> kFlat = {
    {"DOS.SYS", Pattern(4625, 1)}, {"EMPTY.DAT", {}}, {"README.TXT", Pattern(505, 2)}};
const std::vector<TDiskFile> kTree = {{"DOS.SYS", Pattern(4625, 1)},
                                      {"GAMES/PAC.COM", Pattern(8000, 3)},
                                      {"GAMES/OLD/ZAP.COM", Pattern(130, 4)},
                                      {"README.TXT", Pattern(505, 2)}};

// Every DOS in every density it comes in: ls lists each file with its size, extract copies
// each byte for byte, subdirectories as folders.
TEST_F(Files, ListAndExtractEveryDosByteForByte) {
  struct TCase {
    testsupport::TDosFlavour Flavour;
    sio::TDiskGeometry Geometry;
  };
  const TCase cases[] = {{testsupport::flavour_dos20, sio::kSingleDensity},
                         {testsupport::flavour_dos20, sio::kDoubleDensity},
                         {testsupport::flavour_dos25, sio::kEnhancedDensity},
                         {testsupport::flavour_mydos, sio::kSingleDensity},
                         {testsupport::flavour_mydos, sio::kEnhancedDensity},
                         {testsupport::flavour_mydos, sio::kDoubleDensity},
                         {testsupport::flavour_mydos, sio::kQuadDensity},
                         {testsupport::flavour_sparta, sio::kSingleDensity},
                         {testsupport::flavour_sparta, sio::kEnhancedDensity},
                         {testsupport::flavour_sparta, sio::kDoubleDensity},
                         {testsupport::flavour_spartax, sio::kEnhancedDensity},
                         {testsupport::flavour_spartax, sio::kDoubleDensity}};
  int n = 0;
  for (const TCase& c : cases) {
    const bool tree = c.Flavour >= testsupport::flavour_mydos;
    const std::vector<TDiskFile>& files = tree ? kTree : kFlat;
    const std::string name = "disk" + std::to_string(++n) + ".atr";
    Image(testsupport::MakeDosImage(c.Flavour, c.Geometry, files), name);
    const std::string what = name + " " + std::string(sio::DensityName(c.Geometry));

    const TRun ls = Run({"ls", name});
    EXPECT_EQ(ls.Status, 0) << what << ls.Err;
    for (const TDiskFile& file : files) {
      EXPECT_NE(ls.Out.find(file.Path + " "), std::string::npos) << what << ": " << file.Path;
      EXPECT_NE(ls.Out.find(" " + std::to_string(file.Bytes.size()) + "  intact"),
                std::string::npos)
          << what << ls.Out;
    }
    if (tree) {
      EXPECT_NE(ls.Out.find("GAMES/OLD/"), std::string::npos) << ls.Out;
      EXPECT_NE(ls.Out.find("DIR>"), std::string::npos) << ls.Out;
    }

    const std::string folder = "out" + std::to_string(n);
    const TRun extract = Run({"extract", name, "--to", folder});
    EXPECT_EQ(extract.Status, 0) << what << extract.Err;
    std::vector<std::string> expected;
    for (const TDiskFile& file : files) {
      expected.push_back(file.Path);
      EXPECT_EQ(testsupport::ReadBytes(File(folder) / file.Path), file.Bytes) << what << file.Path;
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ExtractedFiles(File(folder)), expected) << what;
  }
}

// The long listing and the JSON one say the DOS, the sectors and why a file is damaged; ls and
// extract end with 1 for a damaged file, and extract writes what could be followed.
TEST_F(Files, ADamagedFileIsListedAndCopiedAsFarAsItGoes) {
  TDosImage image =
      testsupport::MakeDosImage(testsupport::flavour_dos20, sio::kSingleDensity, kFlat);
  // DOS.SYS's third sector links past the disk.
  uint8_t* third = image.Sector(image.Sectors["DOS.SYS"][2]);
  third[125] = 3;
  third[126] = 0xE8;
  Image(image);
  const TRun ls = Run({"ls", "disk.atr", "--long"});
  EXPECT_EQ(ls.Status, 1) << ls.Err;
  const testsupport::Lines lines = testsupport::SplitLines(ls.Out);
  ASSERT_EQ(lines.size(), 4u) << ls.Out;
  EXPECT_EQ(lines[0],
            "Atari DOS 2.0S: 3 entries, " + std::to_string(707 - 37 - 1 - 5) + " free sectors");
  EXPECT_EQ(lines[1],
            "DOS.SYS            375     3  damaged: a link to sector 1000, past the "
            "disk's 720 sectors");
  const TRun json = Run({"ls", "disk.atr", "--json"});
  EXPECT_NE(json.Out.find("\"state\": \"damaged\""), std::string::npos) << json.Out;
  EXPECT_NE(json.Out.find("\"dos\": \"Atari DOS 2.0S\""), std::string::npos);

  const TRun extract = Run({"extract", "disk.atr", "dos.sys", "--to", "out"});
  EXPECT_EQ(extract.Status, 1) << extract.Err;
  EXPECT_EQ(testsupport::ReadBytes(File("out/DOS.SYS")),
            std::vector<uint8_t>(kFlat[0].Bytes.begin(), kFlat[0].Bytes.begin() + 375));
  EXPECT_FALSE(fs::exists(File("out/README.TXT")));
  EXPECT_NE(extract.Err.find("pelmo: DOS.SYS is damaged (a link to sector 1000"), std::string::npos)
      << extract.Err;
}

// Names a disk may hold, and links planted in the folder: nothing is written outside it.
TEST_F(Files, HostileNamesAndLinksNeverLeaveTheFolder) {
  const std::vector<TDiskFile> hostile = {
      {"..", Pattern(10, 1)},       {"A/..", Pattern(11, 2)},     {"SAME.COM", Pattern(12, 3)},
      {"SAME.COM", Pattern(13, 4)}, {"LINK.COM", Pattern(14, 5)}, {"DIR/X.COM", Pattern(15, 6)},
      {"CON", Pattern(16, 7)}};
  TDosImage image =
      testsupport::MakeDosImage(testsupport::flavour_sparta, sio::kSingleDensity, hostile);
  Image(image);
  fs::create_directories(File("out"));
  fs::create_directories(File("outside"));
  fs::create_symlink(File("outside") / "victim", File("out") / "LINK.COM");
  fs::create_directory_symlink(File("outside"), File("out") / "DIR");
  const TRun run = Run({"extract", "disk.atr", "--to", "out"});
  EXPECT_EQ(run.Status, 7) << run.Err;
  EXPECT_TRUE(fs::is_empty(File("outside"))) << run.Err;
  EXPECT_EQ(testsupport::ReadBytes(File("out/._")), Pattern(10, 1));
  EXPECT_EQ(testsupport::ReadBytes(File("out/A/._")), Pattern(11, 2));
  EXPECT_EQ(testsupport::ReadBytes(File("out/SAME.COM")), Pattern(12, 3));
  EXPECT_EQ(testsupport::ReadBytes(File("out/SAME_2.COM")), Pattern(13, 4));
  EXPECT_EQ(testsupport::ReadBytes(File("out/_CON")), Pattern(16, 7));
  EXPECT_TRUE(fs::is_symlink(File("out/LINK.COM")));
  EXPECT_NE(run.Err.find("LINK.COM is in the way (a link); LINK.COM is not copied"),
            std::string::npos)
      << run.Err;
  EXPECT_NE(run.Err.find("DIR is in the way (a link); DIR is not copied"), std::string::npos)
      << run.Err;
}

// What is no disk image is refused with one line, exit 4; a disk without a DOS is said to be one.
TEST_F(Files, WhatIsNoDiskImageIsRefused) {
  testsupport::WriteBytes(File("text.atr"), {'h', 'e', 'l', 'l', 'o'});
  for (const char* command : {"ls", "extract"}) {
    const TRun run = Run({command, "text.atr"});
    EXPECT_EQ(run.Status, 4) << command;
    EXPECT_EQ(testsupport::SplitLines(run.Err).size(), 1u) << run.Err;
    EXPECT_TRUE(run.Out.empty()) << run.Out;
  }
  testsupport::WriteBytes(File("boot.atr"), testsupport::MakeAtr(testsupport::density_sd));
  const TRun boot = Run({"ls", "boot.atr"});
  EXPECT_EQ(boot.Status, 1);
  EXPECT_NE(boot.Out.find("boot.atr: not a DOS disk: its boot sector loads"), std::string::npos)
      << boot.Out;
  EXPECT_EQ(Run({"ls"}).Status, 2);
  EXPECT_EQ(Run({"extract", "--to"}).Status, 2);
}

// The sectors of an SD DOS image as the tracks of an ATX file, each sector once; then the first
// sector of `duplicated` with a CRC-error copy in front of its good one, and the first sector of
// `bad` with a CRC error alone.
std::vector<uint8_t> AtxOf(TDosImage& image, uint16_t duplicated, uint16_t bad) {
  archive::TAtxImage atx;
  for (uint8_t t = 0; t < 40; ++t) {
    archive::TAtxTrack track{t, 0, 0, {}};
    for (uint8_t s = 1; s <= 18; ++s) {
      const auto n = static_cast<uint16_t>(t * 18 + s);
      const std::vector<uint8_t> data(image.Sector(n), image.Sector(n) + 128);
      const auto position = static_cast<uint16_t>(s * 1400);
      if (n == duplicated) {
        std::vector<uint8_t> wrong = data;
        wrong[0] ^= 0xFF;
        track.Sectors.push_back({s, archive::kAtxCrcError, 100, wrong, {}, {}});
      }
      const uint8_t status = n == bad ? archive::kAtxCrcError : 0;
      track.Sectors.push_back({s, status, position, data, {}, {}});
    }
    atx.Tracks.push_back(track);
  }
  return archive::WriteAtx(atx);
}

// ls and extract read an ATX image: a sector with a clean copy among its copies is read from
// it, a file over a sector none of whose copies reads clean is damaged; write refuses the image
// with one line.
TEST_F(Files, AnAtxImageIsListedAndExtractedButNeverWritten) {
  TDosImage image =
      testsupport::MakeDosImage(testsupport::flavour_dos20, sio::kSingleDensity, kFlat);
  const uint16_t bad = image.Sectors["README.TXT"][1];
  testsupport::WriteBytes(File("disk.atx"), AtxOf(image, image.Sectors["DOS.SYS"][0], bad));
  const TRun ls = Run({"ls", "disk.atx", "--long"});
  EXPECT_EQ(ls.Status, 1) << ls.Err;
  EXPECT_NE(ls.Out.find("README.TXT         505     5  damaged: bad sector " + std::to_string(bad) +
                        " (the drive's bytes kept)"),
            std::string::npos)
      << ls.Out;
  const TRun extract = Run({"extract", "disk.atx", "--to", "out"});
  EXPECT_EQ(extract.Status, 1) << extract.Err;
  EXPECT_EQ(testsupport::ReadBytes(File("out/DOS.SYS")), kFlat[0].Bytes);
  EXPECT_EQ(testsupport::ReadBytes(File("out/README.TXT")), kFlat[2].Bytes);

  const TRun write = Run({"write", "disk.atx", "--interface", "virtual"});
  EXPECT_EQ(write.Status, 4);
  EXPECT_EQ(write.Err,
            "pelmo: disk.atx: an ATX image of a copy-protected disk: a stock drive cannot write "
            "its duplicate, weak or damaged sectors; nothing written\n");
  // The window's W says the same, and writes nothing either.
  const TRun window =
      Run({"--headless", "--interface", "virtual:pace=fast", "--open", "disk.atx"}, "W");
  EXPECT_EQ(window.Status, 0) << window.Err;
  EXPECT_NE(window.Err.find("disk.atx: an ATX image of a copy-protected disk: a stock drive "
                            "cannot write its duplicate, weak or damaged sectors; nothing written"),
            std::string::npos)
      << window.Err;
  EXPECT_EQ(window.Err.find("Write it ?"), std::string::npos) << window.Err;
  // A broken one is named as an ATX image with the reader's reason.
  testsupport::WriteBytes(File("cut.atx"), {'A', 'T', '8', 'X', 1, 0});
  const TRun cut = Run({"ls", "cut.atx"});
  EXPECT_EQ(cut.Status, 4);
  EXPECT_NE(cut.Err.find("cut.atx: not a usable ATX image: the file holds 6 bytes"),
            std::string::npos)
      << cut.Err;
}

// A rescue through the virtual drive: a bad sector inside a file names that file as damaged in
// the report and the last lines; a bad sector in free space is said to be there.
TEST_F(Files, ARescueNamesTheFileABadSectorHits) {
  TDosImage image =
      testsupport::MakeDosImage(testsupport::flavour_dos20, sio::kSingleDensity, kFlat);
  Image(image, "source.atr");
  const uint16_t inReadme = image.Sectors["README.TXT"][1];
  const std::string source = File("source.atr").string();
  const TRun hit = Run({"rescue", "--out", "hit.atr", "--interface",
                        "virtual:pace=fast,image=" + source + ",bad=" + std::to_string(inReadme)});
  EXPECT_EQ(hit.Status, 1) << hit.Err;
  const testsupport::Lines lines = hit.ErrLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "1 file damaged: README.TXT"), lines.end())
      << hit.Err;
  const std::string report = testsupport::ReadText(File("hit.txt"));
  EXPECT_NE(report.find("DOS:           Atari DOS 2.0S\n"), std::string::npos) << report;
  EXPECT_NE(report.find("  README.TXT: 125 bytes in 2 sectors, damaged: bad sector " +
                        std::to_string(inReadme)),
            std::string::npos)
      << report;
  // Each file's SHA-1, against sha1sum of the file as extract copies it out.
  ASSERT_EQ(Run({"extract", "hit.atr", "--to", "out"}).Status, 1);
  const std::string dosSys = testsupport::DigestBy("sha1sum", File("out/DOS.SYS"));
  ASSERT_EQ(dosSys.size(), 40u);
  EXPECT_NE(report.find("  DOS.SYS: 4625 bytes in 37 sectors, intact, SHA-1 " + dosSys + "\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("  EMPTY.DAT: 0 bytes in 1 sector, intact, SHA-1 "
                        "da39a3ee5e6b4b0d3255bfef95601890afd80709\n"),
            std::string::npos)
      << report;

  const TRun free = Run({"rescue", "--out", "free.atr", "--report-json", "--interface",
                         "virtual:pace=fast,image=" + source + ",bad=600"});
  EXPECT_EQ(free.Status, 1) << free.Err;
  const testsupport::Lines freeLines = free.ErrLines();
  EXPECT_NE(std::find(freeLines.begin(), freeLines.end(), "bad sectors in free space only"),
            freeLines.end())
      << free.Err;
  EXPECT_NE(testsupport::ReadText(File("free.json")).find("\"bad_elsewhere\": [\n      600\n    ]"),
            std::string::npos);
  const auto json = nlohmann::json::parse(testsupport::ReadText(File("free.json")));
  ASSERT_FALSE(json["contents"]["entries"].empty());
  EXPECT_EQ(json["contents"]["entries"][0]["path"], "DOS.SYS");
  EXPECT_EQ(json["contents"]["entries"][0]["sha1"], dosSys);
}

}  // namespace
