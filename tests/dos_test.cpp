// The file-system readers on images the tests make from known files: every DOS in every density
// it has, each file byte for byte; crafted chains, maps and directories that make a file damaged
// with its reason; bad sectors in a file, in the DOS's own sectors and in free space; a disk
// without a DOS; and the names made safe for the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archive/Contents.h"
#include "archive/ImageReader.h"
#include "dos/HostNames.h"
#include "dos/Volume.h"
#include "tests/support/DosImages.h"

namespace {

using testsupport::Pattern;
using testsupport::TDiskFile;
using testsupport::TDosImage;

dos::TVolume Read(const TDosImage& image, const std::vector<dos::THealth>& health = {}) {
  archive::TImageData data;
  std::string error;
  EXPECT_TRUE(archive::ReadImage(image.File, archive::image_atr, data, error)) << error;
  return dos::ReadVolume(data, health);
}

const dos::TEntry* Find(const dos::TVolume& volume, const std::string& path) {
  for (const dos::TEntry& entry : volume.Entries) {
    if (entry.Path == path) return &entry;
  }
  return nullptr;
}

// Files of every size that matters: none, one sector's worth, several sectors, more than one
// SpartaDOS sector map holds; and a subdirectory where the DOS has them.
std::vector<TDiskFile> FilesFor(bool subdirectories) {
  std::vector<TDiskFile> files = {{"EMPTY.DAT", {}},
                                  {"ONE.BIN", Pattern(125, 1)},
                                  {"GAME.COM", Pattern(3000, 2)},
                                  {"BIG.DAT", Pattern(9000, 3)},
                                  {"NOEXT", Pattern(300, 4)}};
  if (subdirectories) {
    files.push_back({"GAMES/PAC.COM", Pattern(700, 5)});
    files.push_back({"GAMES/DEEP/LOW.TXT", Pattern(50, 6)});
  }
  return files;
}

struct TFormatCase {
  testsupport::TDosFlavour Flavour;
  sio::TDiskGeometry Geometry;
  const char* Dos;
};

class EveryDos : public ::testing::TestWithParam<TFormatCase> {};

TEST_P(EveryDos, ListsEveryFileByteForByte) {
  const TFormatCase& c = GetParam();
  const bool subdirectories = c.Flavour >= testsupport::flavour_mydos;
  const std::vector<TDiskFile> files = FilesFor(subdirectories);
  const TDosImage image = testsupport::MakeDosImage(c.Flavour, c.Geometry, files);
  const dos::TVolume volume = Read(image);
  EXPECT_EQ(volume.DosName, c.Dos);
  EXPECT_TRUE(volume.Problems.empty()) << volume.Problems.front();
  for (const TDiskFile& file : files) {
    const dos::TEntry* entry = Find(volume, file.Path);
    ASSERT_NE(entry, nullptr) << file.Path;
    EXPECT_FALSE(entry->Damaged()) << file.Path << ": " << entry->Damage();
    EXPECT_EQ(entry->Data, file.Bytes) << file.Path;
  }
  if (subdirectories) {
    const dos::TEntry* games = Find(volume, "GAMES");
    ASSERT_NE(games, nullptr);
    EXPECT_TRUE(games->Directory);
    ASSERT_NE(Find(volume, "GAMES/DEEP"), nullptr);
    EXPECT_EQ(volume.Entries[static_cast<size_t>(Find(volume, "GAMES/DEEP")->Parent)].Path,
              "GAMES");
  }
  EXPECT_EQ(volume.Entries.size(), files.size() + (subdirectories ? 2 : 0));
  // The free sectors are the tables' own count: every sector the files left.
  EXPECT_TRUE(volume.FreeKnown);
  EXPECT_GT(volume.FreeSectors, 0u);
}

std::string CaseName(const ::testing::TestParamInfo<TFormatCase>& info) {
  static const char* const kNames[] = {"Dos20", "Dos25", "MyDos", "Sparta", "SpartaX"};
  return std::string(kNames[info.param.Flavour]) +
         std::string(sio::DensityName(info.param.Geometry));
}

INSTANTIATE_TEST_SUITE_P(
    Formats, EveryDos,
    ::testing::Values(
        TFormatCase{testsupport::flavour_dos20, sio::kSingleDensity, "Atari DOS 2.0S"},
        TFormatCase{testsupport::flavour_dos20, sio::kDoubleDensity, "Atari DOS 2.0D"},
        TFormatCase{testsupport::flavour_dos25, sio::kSingleDensity, "Atari DOS 2.0S"},
        TFormatCase{testsupport::flavour_dos25, sio::kEnhancedDensity, "Atari DOS 2.5"},
        TFormatCase{testsupport::flavour_mydos, sio::kSingleDensity, "MyDOS"},
        TFormatCase{testsupport::flavour_mydos, sio::kEnhancedDensity, "MyDOS"},
        TFormatCase{testsupport::flavour_mydos, sio::kDoubleDensity, "MyDOS"},
        TFormatCase{testsupport::flavour_mydos, sio::kQuadDensity, "MyDOS"},
        TFormatCase{testsupport::flavour_sparta, sio::kSingleDensity, "SpartaDOS 2.x/3.x"},
        TFormatCase{testsupport::flavour_sparta, sio::kEnhancedDensity, "SpartaDOS 2.x/3.x"},
        TFormatCase{testsupport::flavour_sparta, sio::kDoubleDensity, "SpartaDOS 2.x/3.x"},
        TFormatCase{testsupport::flavour_spartax, sio::kDoubleDensity, "SpartaDOS X"},
        TFormatCase{testsupport::flavour_spartax, sio::kQuadDensity, "SpartaDOS X"}),
    CaseName);

// The DOS 2 disk the crafted chains break: two files of several sectors.
TDosImage TwoFiles() {
  return testsupport::MakeDosImage(
      testsupport::flavour_dos20, sio::kSingleDensity,
      {{"FIRST.DAT", Pattern(500, 1)}, {"SECOND.DAT", Pattern(500, 2)}});
}

void SetLink(TDosImage& image, uint16_t n, uint16_t next, uint8_t number) {
  uint8_t* s = image.Sector(n);
  s[125] = static_cast<uint8_t>(number << 2 | next >> 8);
  s[126] = static_cast<uint8_t>(next & 0xFF);
}

// Every way a DOS 2 chain breaks ends in the file damaged with one reason, what came before kept,
// the other file intact, and no sector read past the image.
TEST(Dos2Chains, ABrokenChainDamagesItsFileOnly) {
  struct TCase {
    const char* Name;
    void (*Break)(TDosImage& image);
    const char* Says;
    size_t Kept;  // bytes of FIRST.DAT still followed
  };
  const TCase cases[] = {
      {"link past the disk",
       [](TDosImage& i) { SetLink(i, i.Sectors["FIRST.DAT"][1], 1000 & 0x3FF, 0); },
       "a link to sector 1000, past the disk's 720 sectors", 250},
      {"loop",
       [](TDosImage& i) { SetLink(i, i.Sectors["FIRST.DAT"][2], i.Sectors["FIRST.DAT"][0], 0); },
       "its chain comes back to sector 4", 375},
      {"into another file",
       [](TDosImage& i) { SetLink(i, i.Sectors["FIRST.DAT"][0], i.Sectors["SECOND.DAT"][0], 0); },
       "sector 8 is file 1's, not file 0's", 125},
      {"into the directory", [](TDosImage& i) { SetLink(i, i.Sectors["FIRST.DAT"][0], 361, 0); },
       "a link to sector 361, one of the DOS's own", 125},
      {"wrong file number",
       [](TDosImage& i) {
         SetLink(i, i.Sectors["FIRST.DAT"][1], i.Sectors["FIRST.DAT"][2], 0);
         i.Sector(i.Sectors["FIRST.DAT"][2])[125] |= 0x0C;
       },
       "is file 3's, not file 0's", 250},
      {"byte count", [](TDosImage& i) { i.Sector(i.Sectors["FIRST.DAT"][0])[127] = 200; },
       "counts 200 bytes, more than its 125", 500},
      {"sector count", [](TDosImage& i) { i.Sector(361)[1] = 9; },
       "the directory counts 9 sectors, its chain 4", 500},
  };
  for (const TCase& c : cases) {
    TDosImage image = TwoFiles();
    c.Break(image);
    const dos::TVolume volume = Read(image);
    const dos::TEntry* first = Find(volume, "FIRST.DAT");
    const dos::TEntry* second = Find(volume, "SECOND.DAT");
    ASSERT_NE(first, nullptr) << c.Name;
    ASSERT_NE(second, nullptr) << c.Name;
    EXPECT_TRUE(first->Damaged()) << c.Name;
    EXPECT_NE(first->Damage().find(c.Says), std::string::npos) << c.Name << ": " << first->Damage();
    EXPECT_EQ(first->Data.size(), c.Kept) << c.Name;
    EXPECT_FALSE(second->Damaged()) << c.Name << ": " << second->Damage();
    EXPECT_EQ(second->Data, Pattern(500, 2)) << c.Name;
  }
}

// SpartaDOS's sector maps broken the same ways, and a directory pointing anywhere.
TEST(SpartaMaps, ABrokenMapDamagesItsFileOnly) {
  struct TCase {
    const char* Name;
    void (*Break)(TDosImage& image);
    const char* Says;
  };
  const TCase cases[] = {
      {"data sector past the disk",
       [](TDosImage& i) {
         i.Sector(i.Maps["A.DAT"][0])[6] = 0xFF;
         i.Sector(i.Maps["A.DAT"][0])[7] = 0xFF;
       },
       "past the disk's 720 sectors"},
      {"map loop",
       [](TDosImage& i) {
         i.Sector(i.Maps["A.DAT"][0])[0] = static_cast<uint8_t>(i.Maps["A.DAT"][0]);
         i.Sector(i.Maps["A.DAT"][0])[1] = static_cast<uint8_t>(i.Maps["A.DAT"][0] >> 8);
       },
       "its chain comes back to sector"},
      {"data of another file",
       [](TDosImage& i) {
         i.Sector(i.Maps["A.DAT"][0])[4] = static_cast<uint8_t>(i.Sectors["B.DAT"][0]);
         i.Sector(i.Maps["A.DAT"][0])[5] = static_cast<uint8_t>(i.Sectors["B.DAT"][0] >> 8);
       },
       "belongs to B.DAT too"},
      {"map into the bitmap",
       [](TDosImage& i) {
         i.Sector(i.Maps["A.DAT"][0])[4] = 4;
         i.Sector(i.Maps["A.DAT"][0])[5] = 0;
       },
       "one of the DOS's own"},
  };
  for (const TCase& c : cases) {
    // B.DAT first, so that A.DAT's sectors follow it and its maps can point back.
    TDosImage image =
        testsupport::MakeDosImage(testsupport::flavour_sparta, sio::kSingleDensity,
                                  {{"B.DAT", Pattern(400, 2)}, {"A.DAT", Pattern(9000, 1)}});
    c.Break(image);
    const dos::TVolume volume = Read(image);
    const dos::TEntry* a = Find(volume, "A.DAT");
    const dos::TEntry* b = Find(volume, "B.DAT");
    ASSERT_NE(a, nullptr) << c.Name;
    ASSERT_NE(b, nullptr) << c.Name;
    EXPECT_NE(a->Damage().find(c.Says), std::string::npos) << c.Name << ": " << a->Damage();
    EXPECT_FALSE(b->Damaged()) << c.Name << ": " << b->Damage();
    EXPECT_EQ(b->Data, Pattern(400, 2)) << c.Name;
  }
}

// Directories that point at themselves, at each other or past the disk end the tree, never the
// program.
TEST(Directories, ThatPointAnywhereEndTheTree) {
  {
    TDosImage image = testsupport::MakeDosImage(testsupport::flavour_mydos, sio::kDoubleDensity,
                                                {{"D/X.DAT", Pattern(10, 1)}});
    // D's first sector made the main directory's.
    image.Sector(361)[3] = 361 & 0xFF;
    image.Sector(361)[4] = 361 >> 8;
    const dos::TVolume volume = Read(image);
    ASSERT_EQ(volume.Entries.size(), 1u);
    EXPECT_NE(volume.Entries[0].Damage().find("one of the DOS's own"), std::string::npos);
  }
  {
    TDosImage image = testsupport::MakeDosImage(testsupport::flavour_sparta, sio::kSingleDensity,
                                                {{"D/X.DAT", Pattern(10, 1)}});
    // D's sector map points at the main directory's map: its entries are never read twice.
    const uint16_t root = static_cast<uint16_t>(image.Sector(1)[9] | image.Sector(1)[10] << 8);
    const uint16_t dmap = image.Maps["D"][0];
    uint8_t* rootData =
        image.Sector(static_cast<uint16_t>(image.Sector(root)[4] | image.Sector(root)[5] << 8));
    rootData[23 + 1] = static_cast<uint8_t>(root);
    rootData[23 + 2] = static_cast<uint8_t>(root >> 8);
    (void)dmap;
    const dos::TVolume volume = Read(image);
    ASSERT_FALSE(volume.Entries.empty());
    EXPECT_TRUE(volume.Entries[0].Damaged());
  }
}

// A bad sector inside a file damages it (the drive's bytes kept or not); one in the directory
// is the file system's problem; one elsewhere lies in free space.
TEST(BadSectors, AreToldApartByWhatTheyHit) {
  TDosImage image = TwoFiles();
  const uint16_t inFirst = image.Sectors["FIRST.DAT"][1];
  std::vector<dos::THealth> health(720, dos::health_good);
  health[inFirst - 1] = dos::health_bad_lost;
  health[image.Sectors["SECOND.DAT"][0] - 1] = dos::health_bad_kept;
  health[500 - 1] = dos::health_bad_lost;
  dos::TVolume volume = Read(image, health);
  const dos::TEntry* first = Find(volume, "FIRST.DAT");
  const dos::TEntry* second = Find(volume, "SECOND.DAT");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->Bad, std::vector<uint16_t>{inFirst});
  EXPECT_EQ(first->Data.size(), 125u);
  EXPECT_NE(first->Damage().find("not read"), std::string::npos) << first->Damage();
  // The drive's bytes kept: the chain goes on through them, the file still damaged.
  EXPECT_TRUE(second->Damaged());
  EXPECT_EQ(second->Data, Pattern(500, 2));
  EXPECT_NE(second->Damage().find("the drive's bytes kept"), std::string::npos);

  archive::TDiskContents contents = dos::ContentsOf(volume, health);
  EXPECT_EQ(contents.BadElsewhere, std::vector<uint16_t>{500});
  EXPECT_EQ(archive::ContentsLines(contents),
            std::vector<std::string>{"2 files damaged: FIRST.DAT, SECOND.DAT"});

  // Only free space hit: said so.
  std::vector<dos::THealth> freeOnly(720, dos::health_good);
  freeOnly[500 - 1] = dos::health_bad_lost;
  contents = dos::ContentsOf(Read(image, freeOnly), freeOnly);
  EXPECT_EQ(archive::ContentsLines(contents),
            std::vector<std::string>{"bad sectors in free space only"});
  EXPECT_NE(archive::ContentsText(contents).find("Bad, no file:  500 (free space)"),
            std::string::npos);

  // The directory's second sector lost: its entries are gone, which the DOS's line says.
  std::vector<dos::THealth> directory(720, dos::health_good);
  directory[361 - 1] = dos::health_bad_lost;
  volume = Read(image, directory);
  EXPECT_TRUE(volume.Entries.empty());
  contents = dos::ContentsOf(volume, directory);
  EXPECT_EQ(archive::ContentsLines(contents),
            std::vector<std::string>{"bad sectors in the DOS's own sectors: 361"});
}

TEST(NoDos, ABootDiskIsSaidToBeOne) {
  TDosImage image = testsupport::MakeDosImage(testsupport::flavour_dos20, sio::kSingleDensity, {});
  std::fill(image.File.begin() + 16, image.File.end(), 0x55);
  const uint8_t boot[] = {0x00, 0x13, 0x00, 0x07, 0x08, 0x07};
  std::copy(std::begin(boot), std::end(boot), image.Sector(1));
  const dos::TVolume volume = Read(image);
  EXPECT_EQ(volume.Kind, dos::dos_none);
  EXPECT_TRUE(volume.Entries.empty());
  EXPECT_EQ(volume.NotDosLine(),
            "not a DOS disk: its boot sector loads 19 sectors at $0700 (init $0708)");
  const archive::TDiskContents contents = dos::ContentsOf(volume, {});
  EXPECT_TRUE(archive::ContentsLines(contents).empty());
  EXPECT_NE(archive::ContentsText(contents).find("DOS:           none (not a DOS disk"),
            std::string::npos);
}

TEST(HostNames, HostileNamesStayInTheirFolder) {
  struct {
    const char* Disk;
    const char* Host;
  } const cases[] = {{"GAME.COM", "GAME.COM"},
                     {"..", "._"},
                     {".", "_"},
                     {"", "_"},
                     {"A/B", "A_B"},
                     {"..\\X", ".._X"},
                     {"C:X", "C_X"},
                     {"A\x01"
                      "B",
                      "A_B"},
                     {"CON", "_CON"},
                     {"com1.txt", "_com1.txt"},
                     {"NAME. ", "NAME._"},
                     {"\x9b", "_"}};
  for (const auto& c : cases) EXPECT_EQ(dos::SafeName(c.Disk), c.Host) << c.Disk;
  dos::THostNames names;
  EXPECT_EQ(names.Place("", "GAME.COM"), "GAME.COM");
  EXPECT_EQ(names.Place("", "game.com"), "game_2.com");
  EXPECT_EQ(names.Place("", "GAME.COM"), "GAME_3.COM");
  EXPECT_EQ(names.Place("", "README"), "README");
  EXPECT_EQ(names.Place("", "README"), "README_2");
  EXPECT_EQ(names.Place("SUB", "GAME.COM"), "GAME.COM");
}

}  // namespace
