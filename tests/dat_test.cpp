// The lists of known dumps: a Logiqx DAT read through the system's XML parser (libxml2, or
// XmlLite on Windows), what a malformed one is told by (its line), and which roms an image is,
// by its file or by its sector data.
#include "archive/Dat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/Hash.h"
#include "platform/Xml.h"

namespace {

std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A DAT as the lists write them: the declaration, the DOCTYPE naming the DTD on the web (never
// fetched), a header, games with descriptions and roms.
std::string Dat(const std::string& games) {
  return "<?xml version=\"1.0\"?>\n"
         "<!DOCTYPE datafile PUBLIC \"-//Logiqx//DTD ROM Management Datafile//EN\" "
         "\"http://www.logiqx.com/Dats/datafile.dtd\">\n"
         "<datafile>\n"
         "\t<header>\n\t\t<name>Atari 8bit - Games &amp; Demos</name>\n\t</header>\n" +
         games + "</datafile>\n";
}

TEST(ReadDat, ReadsGamesAndTheirRoms) {
  const std::string text =
      Dat("\t<game name=\"Zap (1983)(Ours)\">\n"
          "\t\t<description>Zap (1983)(Ours)</description>\n"
          "\t\t<rom name=\"Zap (1983)(Ours).atr\" size=\"92176\" crc=\"CBF43926\" "
          "md5=\"25F9E794323B453885F5181F1B624D0B\" "
          "sha1=\"f7c3bc1d808e04732adf679965ccc34ca7ae3441\"/>\n"
          "\t</game>\n"
          "\t<machine name=\"Other\"><rom name=\"o.xfd\" sha256=\"" +
          std::string(64, 'a') + "\"/><rom name=\"p.xfd\"/></machine>\n");
  archive::TDat dat;
  std::string error;
  ASSERT_TRUE(archive::ReadDat(Bytes(text), dat, error)) << error;
  EXPECT_EQ(dat.Name, "Atari 8bit - Games & Demos");
  ASSERT_EQ(dat.Games.size(), 2u);
  EXPECT_EQ(dat.Games[0].Name, "Zap (1983)(Ours)");
  EXPECT_EQ(dat.Games[0].Description, "Zap (1983)(Ours)");
  ASSERT_EQ(dat.Games[0].Roms.size(), 1u);
  const archive::TDatRom& rom = dat.Games[0].Roms[0];
  EXPECT_EQ(rom.Name, "Zap (1983)(Ours).atr");
  EXPECT_TRUE(rom.SizeKnown);
  EXPECT_EQ(rom.Size, 92176u);
  // Digests in either letter case, kept in lower case as ours are.
  EXPECT_EQ(rom.Crc32, "cbf43926");
  EXPECT_EQ(rom.Md5, "25f9e794323b453885f5181f1b624d0b");
  EXPECT_EQ(rom.Sha1, "f7c3bc1d808e04732adf679965ccc34ca7ae3441");
  EXPECT_EQ(rom.Line, 9);
  ASSERT_EQ(dat.Games[1].Roms.size(), 2u);
  EXPECT_EQ(dat.Games[1].Roms[0].Sha256, std::string(64, 'a'));
  EXPECT_FALSE(dat.Games[1].Roms[1].SizeKnown);
}

// Whatever is wrong, one line that names the line it is on.
TEST(ReadDat, AMalformedDatIsOneLineNamingItsLine) {
  struct TCase {
    const char* Name;
    std::string Text;
    const char* Line;
  };
  const TCase cases[] = {
      {"end tag of another element", "<datafile>\n<game name=\"a\">\n</gam>\n</datafile>\n",
       "line 3: "},
      {"cut short", "<datafile>\n<game name=\"a\">\n<rom name=\"b\"", "line 3: "},
      {"no root", "\n\n", "line "},
      {"another root", "<?xml version=\"1.0\"?>\n<softwarelist/>\n", "line 2: "},
      {"a game without a name", Dat("<game>\n<rom name=\"b\"/></game>\n"), "line 7: "},
      {"a rom without a name", Dat("<game name=\"a\">\n\n<rom size=\"1\"/></game>\n"), "line 9: "},
      {"a CRC too short", Dat("<game name=\"a\"><rom name=\"b\" crc=\"1234567\"/></game>\n"),
       "line 7: "},
      {"an MD5 not hex",
       Dat("<game name=\"a\"><rom name=\"b\" md5=\"" + std::string(32, 'g') + "\"/></game>\n"),
       "line 7: "},
      {"a size no number", Dat("<game name=\"a\"><rom name=\"b\" size=\"12k\"/></game>\n"),
       "line 7: "},
      {"a size too large",
       Dat("<game name=\"a\"><rom name=\"b\" size=\"99999999999999999999\"/>"
           "</game>\n"),
       "line 7: "},
      {"an attribute twice", Dat("<game name=\"a\" name=\"b\"/>\n"), "line 7: "},
      // libxml2 tells of it on two lines, the bytes on the second.
      {"a byte that is no UTF-8", "<datafile>\n<game name=\"a\x8c\"/>\n</datafile>\n", "line 2: "},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    archive::TDat dat;
    std::string error;
    EXPECT_FALSE(archive::ReadDat(Bytes(c.Text), dat, error));
    EXPECT_EQ(error.rfind(c.Line, 0), 0u) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

// A document nested past the limit is refused, not walked (or recursed) into.
TEST(ParseXml, RefusesADocumentNestedTooDeep) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  platform::TXmlElement root;
  std::string error;
  EXPECT_FALSE(platform::ParseXml(Bytes(deep), root, error));
  EXPECT_EQ(error.rfind("line 1: ", 0), 0u) << error;
  std::string fine;
  for (int i = 0; i < 100; ++i) fine += "<a>";
  for (int i = 0; i < 100; ++i) fine += "</a>";
  EXPECT_TRUE(platform::ParseXml(Bytes(fine), root, error)) << error;
}

// By the file's digests or, failing those, the sector data's; every digest the rom gives must
// agree, and its size; a CRC32 alone names nothing.
TEST(FindInDats, MatchesEveryDigestTheRomGives) {
  const std::string fileText = "ATR header and data";
  const std::string dataText = "data";
  archive::TImageDigests image;
  image.File = platform::HashesOf(Bytes(fileText));
  image.Data = platform::HashesOf(Bytes(dataText));
  image.FileBytes = fileText.size();
  image.DataBytes = dataText.size();
  const platform::THashes& f = image.File;
  const platform::THashes& d = image.Data;
  struct TCase {
    const char* Name;
    archive::TDatRom Rom;
    bool Matches;
    bool ByData;
  };
  const TCase cases[] = {
      {"the file, all of them",
       {"a", true, fileText.size(), f.Crc32, f.Md5, f.Sha1, f.Sha256},
       true,
       false},
      {"the file, its SHA-1 alone", {"a", false, 0, "", "", f.Sha1, ""}, true, false},
      {"the data, MD5 and CRC32", {"a", true, dataText.size(), d.Crc32, d.Md5, "", ""}, true, true},
      {"the file's CRC32 alone", {"a", false, 0, f.Crc32, "", "", ""}, false, false},
      {"one digest of another", {"a", false, 0, f.Crc32, f.Md5, d.Sha1, ""}, false, false},
      {"another size", {"a", true, fileText.size() + 1, f.Crc32, f.Md5, f.Sha1, ""}, false, false},
      {"nothing given", {"a", false, 0, "", "", "", ""}, false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    archive::TDat dat{"List", {{"Game", "", {c.Rom}}}};
    const std::vector<archive::TDatMatch> matches = archive::FindInDats({dat}, image);
    ASSERT_EQ(matches.size(), c.Matches ? 1u : 0u);
    if (!c.Matches) continue;
    EXPECT_EQ(matches[0].Game, "Game");
    EXPECT_EQ(matches[0].Dat, "List");
    EXPECT_EQ(matches[0].ByData, c.ByData);
  }
}

}  // namespace
