#pragma once
// TCatalog: every disk of the collection that a rescue, a merge or a write made or used, with
// its image's hashes, its DOS and its files, in one database (TDatabase: an SQLite file or a
// PostgreSQL server, the same schema and statements on both). Opening applies the numbered
// migrations the database has not had yet (its schema_version table says which), one writer at
// a time; each disk goes in whole in one transaction, so two processes adding at once both land.
// Trap: a disk's rows describe its image as it was when added; the file may have changed or gone
// since. Every failure throws ECatalogError.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/Contents.h"
#include "catalog/Database.h"
#include "dos/Volume.h"
#include "platform/Hash.h"

namespace catalog {

struct TFileRecord {
  std::string Path;  // "GAMES/PAC.COM", as the DOS names it
  uint64_t Size = 0;
  std::string Sha1;    // of the bytes that could be followed
  std::string Damage;  // empty: intact; else why it is damaged
  // Filled by the queries: the disk it is on.
  int64_t DiskId = 0;
};

struct TDiskRecord {
  int64_t Id = 0;      // given when added
  std::string Added;   // "2027-01-04T10:12:33Z", given when added
  std::string Kind;    // "rescue", "merge" or "write"
  std::string Image;   // the image file's absolute path
  std::string Drive;   // "D1"; empty for a merge
  std::string Serial;  // the interface's serial number
  std::string Format;  // "SD (720 sectors of 128 bytes)"
  uint32_t Sectors = 0;
  uint32_t Good = 0;
  uint32_t Bad = 0;
  platform::THashes ImageHashes;  // of the whole file
  platform::THashes DataHashes;   // of the sectors alone (an ATR without its header)
  std::string Dos;                // empty: no DOS found
  std::string DatName;            // the known dump it is, when identified
  std::string Label;
  std::string Side;  // "A", "B" or empty
  std::string Note;
  std::vector<TFileRecord> Files;
};

// Fills the image's part of record (Image, Format, Sectors, hashes, DOS, files) from the image
// file at path; bad (from sector 1, may be shorter) names the sectors that were not read, whose
// files are damaged. The damage each file gets is the one contents tells for its path, when it
// tells one (the rescue's own words). False with one line when the file is no image.
bool DescribeImage(const std::string& path, const std::vector<bool>& bad,
                   const archive::TDiskContents& contents, TDiskRecord& record, std::string& error);

// A group of disks whose sectors hold the same bytes.
struct TSameData {
  std::string DataSha1;
  std::vector<TDiskRecord> Disks;  // without their files
};

// A file name found on more than one disk, with every copy (intact and damaged) of it.
struct TSameFile {
  std::string Name;  // the name without its folders, in capitals
  std::vector<TFileRecord> Copies;
};

// What find looks for: a file's name (a glob: * any text, ? one character, in any case), a hash
// (of an image, its data or a file; any of the four kinds, in any case), or a label (a glob).
enum TFindBy : uint8_t { find_file, find_hash, find_label };

class TCatalog {
 public:
  // Opens the database and brings its schema up to date.
  explicit TCatalog(std::unique_ptr<TDatabase> database);

  // Adds the disk and its files; sets record.Id and record.Added.
  void Add(TDiskRecord& record);

  // Every disk, oldest first, without their files.
  std::vector<TDiskRecord> List();
  // One disk with its files; false when there is none with that number.
  bool Show(int64_t id, TDiskRecord& record);
  // The disks that match, oldest first, each with the files that made it match (all of them for
  // a hash or a label that matched the disk itself).
  std::vector<TDiskRecord> Find(TFindBy by, const std::string& what);
  // Disks with the same data (a disk read twice), and files of one name on disks of different
  // data (a damaged copy on one, an intact one on another).
  std::vector<TSameData> SameData();
  std::vector<TSameFile> SameFiles();
  // Every disk with its files, oldest first.
  std::vector<TDiskRecord> All();

  std::string Name() const { return Database->Name(); }
  // The schema version the database is at after opening.
  int SchemaVersion();

 private:
  void Migrate();
  std::vector<TFileRecord> FilesOf(int64_t id);

  std::unique_ptr<TDatabase> Database;
};

// Where the catalog is when the settings name none: catalog.db in the program's folder of the
// user's data folder (~/.local/share/pelmo, or %LOCALAPPDATA%\pelmo); empty when there is none.
std::string DefaultCatalogPath();

// A glob as SQL's LIKE takes it, with "\" as its escape: * is %, ? is _, a % or _ of the name's
// own escaped.
std::string LikePattern(const std::string& glob);

}  // namespace catalog
