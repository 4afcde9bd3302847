// The catalog over each database: its migrations, every query over a small collection, two
// processes adding at once, and the record an image file gives (hashes of the file and of its
// sectors alone, the DOS, every file's SHA-1 and damage).
#include "catalog/Catalog.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "catalog/Database.h"
#include "platform/Hash.h"
#include "tests/support/CatalogPlace.h"
#include "tests/support/DosImages.h"
#include "tests/support/ProgramFixture.h"
#include "tests/support/TempDir.h"

namespace {

using catalog::TCatalog;
using catalog::TDiskRecord;
using catalog::TFileRecord;
using testsupport::TCatalogKind;
using testsupport::TCatalogPlace;

std::string Hex(char digit, size_t length) { return std::string(length, digit); }

// A disk whose hashes are all made of one digit: data gives its data hashes, image the file's.
TDiskRecord Disk(const std::string& label, char image, char data, std::vector<TFileRecord> files) {
  TDiskRecord disk;
  disk.Kind = "rescue";
  disk.Image = "/disks/" + label + ".atr";
  disk.Drive = "D1";
  disk.Format = "SD (720 sectors of 128 bytes)";
  disk.Sectors = 720;
  disk.Good = 720;
  disk.Dos = "Atari DOS 2.0S";
  disk.Label = label;
  disk.ImageHashes = {Hex(image, 8), Hex(image, 32), Hex(image, 40), Hex(image, 64)};
  disk.DataHashes = {Hex(data, 8), Hex(data, 32), Hex(data, 40), Hex(data, 64)};
  disk.Files = std::move(files);
  return disk;
}

TFileRecord File(const std::string& path, char sha1, const std::string& damage = "") {
  TFileRecord file;
  file.Path = path;
  file.Size = 1000;
  file.Sha1 = Hex(sha1, 40);
  file.Damage = damage;
  return file;
}

class CatalogOn : public ::testing::TestWithParam<TCatalogKind> {
 protected:
  void SetUp() override {
    Place = std::make_unique<TCatalogPlace>(GetParam(), Dir.Path());
    if (Place->Where().empty()) GTEST_SKIP() << Place->Reason();
  }
  void TearDown() override { Place.reset(); }

  std::unique_ptr<TCatalog> Open() const {
    return std::make_unique<TCatalog>(catalog::OpenDatabase(Place->Where()));
  }

  testsupport::TTempDir Dir{"catalog-test"};
  std::unique_ptr<TCatalogPlace> Place;
};

std::vector<int64_t> Ids(const std::vector<TDiskRecord>& disks) {
  std::vector<int64_t> ids;
  ids.reserve(disks.size());
  for (const TDiskRecord& disk : disks) ids.push_back(disk.Id);
  return ids;
}

// The migrations run once: a catalog opened again keeps its schema and its disks; one of a later
// schema is refused rather than written to.
TEST_P(CatalogOn, MigratesOnceAndRefusesALaterSchema) {
  {
    const auto first = Open();
    EXPECT_EQ(first->SchemaVersion(), 1);
    TDiskRecord disk = Disk("one", 'a', 'b', {File("GAME.COM", 'c')});
    first->Add(disk);
    EXPECT_GT(disk.Id, 0);
    EXPECT_EQ(disk.Added.size(), 20u) << disk.Added;
  }
  {
    const auto again = Open();
    EXPECT_EQ(again->SchemaVersion(), 1);
    TDiskRecord shown;
    ASSERT_TRUE(again->Show(again->List().at(0).Id, shown));
    EXPECT_EQ(shown.Label, "one");
    EXPECT_EQ(shown.DataHashes.Sha256, Hex('b', 64));
    ASSERT_EQ(shown.Files.size(), 1u);
    EXPECT_EQ(shown.Files[0].Path, "GAME.COM");
    EXPECT_FALSE(again->Show(shown.Id + 1, shown));
  }
  catalog::OpenDatabase(Place->Where())->Run("INSERT INTO schema_version (version) VALUES (99)");
  try {
    Open();
    ADD_FAILURE() << "a catalog of a later schema was opened";
  } catch (const catalog::ECatalogError& error) {
    EXPECT_NE(std::string(error.what()).find("later"), std::string::npos) << error.what();
  }
}

// A small collection: disk 3 is disk 1 read again; disk 2 holds a damaged GAME.COM.
class Collection : public CatalogOn {
 protected:
  void SetUp() override {
    CatalogOn::SetUp();
    if (IsSkipped()) return;
    Catalog = Open();
    std::vector<TDiskRecord> disks = {
        Disk("Box 1 side A", '1', 'a',
             {File("DOS.SYS", 'd'), File("GAME.COM", 'e'), File("PACXMAN.COM", 'f'),
              File("ONLY.DAT", '7')}),
        Disk("Box 2", '2', 'b',
             {File("DOS.SYS", 'd'), File("GAME.COM", '9', "bad sector 45"),
              File("GAMES/PAC_MAN.COM", '8')}),
        Disk("Box 1 again", '3', 'a',
             {File("DOS.SYS", 'd'), File("GAME.COM", 'e'), File("PACXMAN.COM", 'f'),
              File("ONLY.DAT", '7')}),
    };
    for (TDiskRecord& disk : disks) Catalog->Add(disk);
  }
  void TearDown() override {
    Catalog.reset();
    CatalogOn::TearDown();
  }

  std::unique_ptr<TCatalog> Catalog;
};

TEST_P(Collection, FindsByFileHashAndLabel) {
  struct TCase {
    catalog::TFindBy By;
    std::string What;
    std::map<int64_t, std::set<std::string>> Found;  // disk: the files that made it match
  } const cases[] = {
      {catalog::find_file, "GAME*", {{1, {"GAME.COM"}}, {2, {"GAME.COM"}}, {3, {"GAME.COM"}}}},
      {catalog::find_file, "game.com", {{1, {"GAME.COM"}}, {2, {"GAME.COM"}}, {3, {"GAME.COM"}}}},
      // "_" is the name's own, not one character.
      {catalog::find_file, "PAC_MAN.COM", {{2, {"GAMES/PAC_MAN.COM"}}}},
      {catalog::find_file,
       "PAC?MAN.COM",
       {{1, {"PACXMAN.COM"}}, {2, {"GAMES/PAC_MAN.COM"}}, {3, {"PACXMAN.COM"}}}},
      {catalog::find_file, "GAMES/*", {{2, {"GAMES/PAC_MAN.COM"}}}},
      {catalog::find_file, "*.XYZ", {}},
      // The file's, the data's (in any case), a file's: each disk once, with its files.
      {catalog::find_hash, Hex('2', 40), {{2, {"DOS.SYS", "GAME.COM", "GAMES/PAC_MAN.COM"}}}},
      {catalog::find_hash,
       Hex('A', 8),
       {{1, {"DOS.SYS", "GAME.COM", "PACXMAN.COM", "ONLY.DAT"}},
        {3, {"DOS.SYS", "GAME.COM", "PACXMAN.COM", "ONLY.DAT"}}}},
      {catalog::find_hash, Hex('9', 40), {{2, {"GAME.COM"}}}},
      {catalog::find_hash, Hex('c', 40), {}},
      {catalog::find_label, "box 2*", {{2, {"DOS.SYS", "GAME.COM", "GAMES/PAC_MAN.COM"}}}},
      {catalog::find_label, "*side A", {{1, {"DOS.SYS", "GAME.COM", "PACXMAN.COM", "ONLY.DAT"}}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    std::map<int64_t, std::set<std::string>> found;
    for (const TDiskRecord& disk : Catalog->Find(c.By, c.What)) {
      auto& files = found[disk.Id];
      for (const TFileRecord& file : disk.Files) files.insert(file.Path);
    }
    EXPECT_EQ(found, c.Found);
  }
}

TEST_P(Collection, ListsShowsAndExportsEveryDisk) {
  EXPECT_EQ(Ids(Catalog->List()), (std::vector<int64_t>{1, 2, 3}));
  for (const TDiskRecord& disk : Catalog->List()) EXPECT_TRUE(disk.Files.empty());
  const std::vector<TDiskRecord> all = Catalog->All();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].Label, "Box 2");
  ASSERT_EQ(all[1].Files.size(), 3u);
  EXPECT_EQ(all[1].Files[1].Damage, "bad sector 45");
  EXPECT_EQ(all[1].Files[2].Path, "GAMES/PAC_MAN.COM");
}

// Disks 1 and 3 hold the same data; GAME.COM's intact copies come with the damaged one of disk 2,
// DOS.SYS is on two different disks; ONLY.DAT is on one disk read twice, which is no duplicate.
TEST_P(Collection, PairsDisksOfTheSameDataAndCopiesOfAFile) {
  const std::vector<catalog::TSameData> same = Catalog->SameData();
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0].DataSha1, Hex('a', 40));
  EXPECT_EQ(Ids(same[0].Disks), (std::vector<int64_t>{1, 3}));

  std::map<std::string, std::vector<std::pair<int64_t, bool>>> copies;
  for (const catalog::TSameFile& group : Catalog->SameFiles()) {
    for (const TFileRecord& copy : group.Copies) {
      copies[group.Name].emplace_back(copy.DiskId, copy.Damage.empty());
    }
  }
  using TCopies = std::vector<std::pair<int64_t, bool>>;
  EXPECT_EQ(copies, (std::map<std::string, TCopies>{
                        {"DOS.SYS", {{1, true}, {2, true}, {3, true}}},
                        {"GAME.COM", {{1, true}, {2, false}, {3, true}}},
                    }));
}

// Two processes adding disks at the same time, each through its own connection: every disk of
// both lands, each with a number of its own.
TEST_P(CatalogOn, TwoProcessesAddingAtOnceBothLand) {
  constexpr int kEach = 25;
  Open();  // the schema made before, so that the two race on their disks
  std::vector<pid_t> children;
  for (char who : {'a', 'b'}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      int status = 0;
      try {
        const auto mine = Open();
        for (int i = 0; i < kEach; ++i) {
          TDiskRecord disk = Disk(std::string(1, who) + std::to_string(i), who, who,
                                  {File("F" + std::to_string(i), who)});
          mine->Add(disk);
        }
      } catch (const std::exception&) {
        status = 1;
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = -1;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::vector<TDiskRecord> all = Open()->All();
  std::set<int64_t> ids;
  std::set<std::string> labels;
  for (const TDiskRecord& disk : all) {
    ids.insert(disk.Id);
    labels.insert(disk.Label);
    EXPECT_EQ(disk.Files.size(), 1u) << disk.Label;
  }
  EXPECT_EQ(ids.size(), 2u * kEach);
  EXPECT_EQ(labels.size(), 2u * kEach);
}

// A catalog that cannot be had is an error that says where and why.
TEST(Catalog, ThatCannotBeOpenedSaysWhy) {
  testsupport::TTempDir dir("catalog-test");
  testsupport::WriteBytes(dir / "file", {1});
  const std::string cases[] = {
      (dir / "file" / "catalog.db").string(),
      "postgresql://nobody@/none?host=" + (dir / "no-server").string() + "&port=1",
  };
  for (const std::string& where : cases) {
    SCOPED_TRACE(where);
    EXPECT_THROW(TCatalog(catalog::OpenDatabase(where)), catalog::ECatalogError);
  }
}

// An image file as the catalog keeps it: the hashes of the file and of its sectors alone (an ATR
// and an XFD of one disk agree on the latter), the DOS, each file's size and SHA-1, and a file
// on a sector not read damaged, with the rescue's own words when it has them.
TEST(Catalog, DescribesAnImageFile) {
  testsupport::TTempDir dir("catalog-test");
  const std::vector<uint8_t> first = testsupport::Pattern(500, 1);
  const std::vector<uint8_t> second = testsupport::Pattern(300, 2);
  const testsupport::TDosImage dos = testsupport::MakeDosImage(
      testsupport::flavour_dos20, sio::kSingleDensity, {{"FIRST.DAT", first}, {"TWO.DAT", second}});
  testsupport::WriteBytes(dir / "disk.atr", dos.File);
  const std::vector<uint8_t> data(dos.File.begin() + 16, dos.File.end());
  testsupport::WriteBytes(dir / "disk.xfd", data);

  std::vector<bool> bad(720, false);
  bad[dos.Sectors.at("TWO.DAT").front() - 1] = true;
  archive::TDiskContents told;
  archive::TContentsEntry two;
  two.Path = "TWO.DAT";
  two.Damage = "bad sector (the rescue's words)";
  told.Entries.push_back(two);

  TDiskRecord atr;
  std::string error;
  ASSERT_TRUE(catalog::DescribeImage((dir / "disk.atr").string(), bad, told, atr, error)) << error;
  const platform::THashes whole = platform::HashesOf(dos.File);
  EXPECT_EQ(atr.ImageHashes.Sha256, whole.Sha256);
  EXPECT_EQ(atr.ImageHashes.Crc32, whole.Crc32);
  EXPECT_EQ(atr.DataHashes.Sha1, platform::HashesOf(data).Sha1);
  EXPECT_EQ(atr.Dos, "Atari DOS 2.0S");
  EXPECT_EQ(atr.Sectors, 720u);
  EXPECT_EQ(atr.Image, (dir / "disk.atr").string());
  ASSERT_EQ(atr.Files.size(), 2u);
  EXPECT_EQ(atr.Files[0].Path, "FIRST.DAT");
  EXPECT_EQ(atr.Files[0].Size, 500u);
  EXPECT_EQ(atr.Files[0].Sha1, platform::HashesOf(first).Sha1);
  EXPECT_EQ(atr.Files[0].Damage, "");
  EXPECT_EQ(atr.Files[1].Damage, "bad sector (the rescue's words)");

  // Without the rescue's words, the DOS reader's; with every sector good, intact.
  TDiskRecord xfd;
  ASSERT_TRUE(catalog::DescribeImage((dir / "disk.xfd").string(), bad, {}, xfd, error)) << error;
  EXPECT_EQ(xfd.DataHashes.Sha256, atr.DataHashes.Sha256);
  EXPECT_EQ(xfd.ImageHashes.Sha256, xfd.DataHashes.Sha256);
  EXPECT_NE(xfd.ImageHashes.Sha256, atr.ImageHashes.Sha256);
  ASSERT_EQ(xfd.Files.size(), 2u);
  EXPECT_NE(xfd.Files[1].Damage.find("bad sector"), std::string::npos) << xfd.Files[1].Damage;
  ASSERT_TRUE(catalog::DescribeImage((dir / "disk.xfd").string(), {}, {}, xfd, error));
  EXPECT_EQ(xfd.Files[1].Damage, "");
  EXPECT_EQ(xfd.Files[1].Sha1, platform::HashesOf(second).Sha1);

  testsupport::WriteBytes(dir / "short.atr", {0x96, 0x02, 1});
  EXPECT_FALSE(catalog::DescribeImage((dir / "short.atr").string(), {}, {}, xfd, error));
  EXPECT_NE(error.find("short.atr"), std::string::npos) << error;
}

std::string KindName(const ::testing::TestParamInfo<TCatalogKind>& info) {
  return testsupport::CatalogKindName(info.param);
}

INSTANTIATE_TEST_SUITE_P(Databases, CatalogOn,
                         ::testing::Values(testsupport::catalog_sqlite,
                                           testsupport::catalog_postgres),
                         KindName);
INSTANTIATE_TEST_SUITE_P(Databases, Collection,
                         ::testing::Values(testsupport::catalog_sqlite,
                                           testsupport::catalog_postgres),
                         KindName);

}  // namespace
