#include "catalog/Catalog.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <map>
#include <set>
#include <span>

#include "archive/ImageReader.h"
#include "platform/Files.h"
#include "platform/System.h"

namespace catalog {
namespace {

constexpr size_t kAtrHeader = 16;

// The schema, one step at a time; a database holds the steps up to its schema_version. "{id}"
// is the database's own column type of a row's number. Never change a step once released: add
// one.
constexpr const char* kMigrations[][6] = {
    {
        "CREATE TABLE disks (id {id}, added TEXT NOT NULL, kind TEXT NOT NULL,"
        " image TEXT NOT NULL, drive TEXT NOT NULL, serial TEXT NOT NULL, format TEXT NOT NULL,"
        " sectors BIGINT NOT NULL, good BIGINT NOT NULL, bad BIGINT NOT NULL,"
        " image_crc32 TEXT NOT NULL, image_md5 TEXT NOT NULL, image_sha1 TEXT NOT NULL,"
        " image_sha256 TEXT NOT NULL, data_crc32 TEXT NOT NULL, data_md5 TEXT NOT NULL,"
        " data_sha1 TEXT NOT NULL, data_sha256 TEXT NOT NULL, dos TEXT NOT NULL,"
        " dat_name TEXT NOT NULL, label TEXT NOT NULL, side TEXT NOT NULL, note TEXT NOT NULL)",
        "CREATE TABLE files (id {id}, disk BIGINT NOT NULL REFERENCES disks (id),"
        " path TEXT NOT NULL, name TEXT NOT NULL, size BIGINT NOT NULL, sha1 TEXT NOT NULL,"
        " damage TEXT NOT NULL)",
        "CREATE INDEX files_disk ON files (disk)",
        "CREATE INDEX files_sha1 ON files (sha1)",
        "CREATE INDEX disks_data ON disks (data_sha1)",
        nullptr,
    },
};
constexpr int kSchemaVersion = static_cast<int>(std::size(kMigrations));

constexpr const char* kDiskColumns =
    "d.id, d.added, d.kind, d.image, d.drive, d.serial, d.format, d.sectors, d.good, d.bad,"
    " d.image_crc32, d.image_md5, d.image_sha1, d.image_sha256, d.data_crc32, d.data_md5,"
    " d.data_sha1, d.data_sha256, d.dos, d.dat_name, d.label, d.side, d.note";
constexpr const char* kFileColumns = "f.disk, f.path, f.size, f.sha1, f.damage";

std::string Replaced(std::string text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.replace(at, what.size(), with);
    at += with.size();
  }
  return text;
}

std::string TextAt(const TRow& row, size_t column) {
  return column < row.size() && row[column].has_value() ? *row[column] : std::string();
}

int64_t NumberAt(const TRow& row, size_t column) {
  const std::string text = TextAt(row, column);
  int64_t n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

TDiskRecord DiskOf(const TRow& row) {
  TDiskRecord disk;
  size_t c = 0;
  disk.Id = NumberAt(row, c++);
  for (std::string* text :
       {&disk.Added, &disk.Kind, &disk.Image, &disk.Drive, &disk.Serial, &disk.Format}) {
    *text = TextAt(row, c++);
  }
  disk.Sectors = static_cast<uint32_t>(NumberAt(row, c++));
  disk.Good = static_cast<uint32_t>(NumberAt(row, c++));
  disk.Bad = static_cast<uint32_t>(NumberAt(row, c++));
  for (platform::THashes* hashes : {&disk.ImageHashes, &disk.DataHashes}) {
    hashes->Crc32 = TextAt(row, c++);
    hashes->Md5 = TextAt(row, c++);
    hashes->Sha1 = TextAt(row, c++);
    hashes->Sha256 = TextAt(row, c++);
  }
  for (std::string* text : {&disk.Dos, &disk.DatName, &disk.Label, &disk.Side, &disk.Note}) {
    *text = TextAt(row, c++);
  }
  return disk;
}

TFileRecord FileOf(const TRow& row) {
  TFileRecord file;
  file.DiskId = NumberAt(row, 0);
  file.Path = TextAt(row, 1);
  file.Size = static_cast<uint64_t>(NumberAt(row, 2));
  file.Sha1 = TextAt(row, 3);
  file.Damage = TextAt(row, 4);
  return file;
}

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The name of a path without its folders.
std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32] = {};
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace

std::string LikePattern(const std::string& glob) {
  std::string pattern;
  for (const char c : glob) {
    if (c == '*') {
      pattern += '%';
    } else if (c == '?') {
      pattern += '_';
    } else if (c == '%' || c == '_' || c == '\\') {
      pattern += '\\';
      pattern += c;
    } else {
      pattern += c;
    }
  }
  return pattern;
}

std::string DefaultCatalogPath() {
  std::string data = platform::UserDataDir();
  if (data.empty()) return data;
  return platform::TextOf(platform::PathOf(data) / "pelmo" / "catalog.db");
}

bool DescribeImage(const std::string& path, const std::vector<bool>& bad,
                   const archive::TDiskContents& contents, TDiskRecord& record,
                   std::string& error) {
  archive::TImageData image;
  if (!archive::ReadImageFile(path, image, error)) return false;
  std::error_code code;
  const auto absolute = std::filesystem::absolute(platform::PathOf(path), code);
  record.Image = code ? path : platform::TextOf(absolute.lexically_normal());
  record.Format = archive::FormatText(image.Format.Tracks != 0 ? image.Format : image.Layout());
  record.Sectors = image.Counted;
  const std::span<const uint8_t> whole(image.Bytes);
  record.ImageHashes = platform::HashesOf(whole);
  // The sectors alone: an ATR and an XFD of one disk have the same data.
  const size_t header = image.Kind == archive::image_atr ? std::min(kAtrHeader, whole.size()) : 0;
  record.DataHashes = platform::HashesOf(whole.subspan(header));
  std::vector<dos::THealth> health(bad.size(), dos::health_good);
  for (size_t n = 0; n < bad.size(); ++n) {
    if (bad[n]) health[n] = dos::health_bad_lost;
  }
  const dos::TVolume volume = dos::ReadVolume(image, health);
  record.Dos = volume.DosName;
  std::map<std::string, std::string> told;
  for (const archive::TContentsEntry& entry : contents.Entries) told[entry.Path] = entry.Damage;
  record.Files.clear();
  for (const dos::TEntry& entry : volume.Entries) {
    if (entry.Directory) continue;
    TFileRecord& file = record.Files.emplace_back();
    file.Path = entry.Path;
    file.Size = entry.Data.size();
    file.Sha1 = platform::HashesOf(entry.Data).Sha1;
    const auto rescue = told.find(entry.Path);
    file.Damage = rescue != told.end() ? rescue->second : entry.Damaged() ? entry.Damage() : "";
  }
  return true;
}

TCatalog::TCatalog(std::unique_ptr<TDatabase> database) : Database(std::move(database)) {
  Migrate();
}

void TCatalog::Migrate() {
  Database->BeginExclusive();
  try {
    Database->Run("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
    const int at = SchemaVersion();
    if (at > kSchemaVersion) {
      throw ECatalogError(Name() + " is of a later Pelmo (schema " + std::to_string(at) +
                          ", this one knows up to " + std::to_string(kSchemaVersion) + ")");
    }
    for (int step = at; step < kSchemaVersion; ++step) {
      for (const char* const* sql = kMigrations[step]; *sql != nullptr; ++sql) {
        Database->Run(Replaced(*sql, "{id}", Database->IdColumn()));
      }
      Database->Run("INSERT INTO schema_version (version) VALUES (?)", {int64_t{step + 1}});
    }
    Database->Commit();
  } catch (...) {
    try {
      Database->Rollback();
    } catch (const ECatalogError&) {
      // The first error is the one to tell.
    }
    throw;
  }
}

int TCatalog::SchemaVersion() {
  const std::vector<TRow> rows = Database->Run("SELECT MAX(version) FROM schema_version");
  return rows.empty() ? 0 : static_cast<int>(NumberAt(rows.front(), 0));
}

void TCatalog::Add(TDiskRecord& record) {
  record.Added = UtcNow();
  Database->BeginExclusive();
  try {
    const std::vector<TRow> id = Database->Run(
        "INSERT INTO disks (added, kind, image, drive, serial, format, sectors, good, bad,"
        " image_crc32, image_md5, image_sha1, image_sha256, data_crc32, data_md5, data_sha1,"
        " data_sha256, dos, dat_name, label, side, note)"
        " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
        {record.Added,
         record.Kind,
         record.Image,
         record.Drive,
         record.Serial,
         record.Format,
         int64_t{record.Sectors},
         int64_t{record.Good},
         int64_t{record.Bad},
         Lower(record.ImageHashes.Crc32),
         Lower(record.ImageHashes.Md5),
         Lower(record.ImageHashes.Sha1),
         Lower(record.ImageHashes.Sha256),
         Lower(record.DataHashes.Crc32),
         Lower(record.DataHashes.Md5),
         Lower(record.DataHashes.Sha1),
         Lower(record.DataHashes.Sha256),
         record.Dos,
         record.DatName,
         record.Label,
         record.Side,
         record.Note});
    if (id.empty()) throw ECatalogError(Name() + ": the new disk got no number");
    record.Id = NumberAt(id.front(), 0);
    for (TFileRecord& file : record.Files) {
      file.DiskId = record.Id;
      Database->Run(
          "INSERT INTO files (disk, path, name, size, sha1, damage) VALUES (?, ?, ?, ?, ?, ?)",
          {record.Id, file.Path, BaseName(file.Path), static_cast<int64_t>(file.Size),
           Lower(file.Sha1), file.Damage});
    }
    Database->Commit();
  } catch (...) {
    try {
      Database->Rollback();
    } catch (const ECatalogError&) {
      // The first error is the one to tell.
    }
    throw;
  }
}

std::vector<TDiskRecord> TCatalog::List() {
  std::vector<TDiskRecord> disks;
  for (const TRow& row :
       Database->Run(std::string("SELECT ") + kDiskColumns + " FROM disks d ORDER BY d.id")) {
    disks.push_back(DiskOf(row));
  }
  return disks;
}

std::vector<TFileRecord> TCatalog::FilesOf(int64_t id) {
  std::vector<TFileRecord> files;
  for (const TRow& row : Database->Run(
           std::string("SELECT ") + kFileColumns + " FROM files f WHERE f.disk = ? ORDER BY f.id",
           {id})) {
    files.push_back(FileOf(row));
  }
  return files;
}

bool TCatalog::Show(int64_t id, TDiskRecord& record) {
  const std::vector<TRow> rows =
      Database->Run(std::string("SELECT ") + kDiskColumns + " FROM disks d WHERE d.id = ?", {id});
  if (rows.empty()) return false;
  record = DiskOf(rows.front());
  record.Files = FilesOf(id);
  return true;
}

std::vector<TDiskRecord> TCatalog::All() {
  std::vector<TDiskRecord> disks = List();
  for (TDiskRecord& disk : disks) disk.Files = FilesOf(disk.Id);
  return disks;
}

std::vector<TDiskRecord> TCatalog::Find(TFindBy by, const std::string& what) {
  std::map<int64_t, TDiskRecord> found;
  const auto takeDisks = [&](const std::vector<TRow>& rows) {
    for (const TRow& row : rows) {
      TDiskRecord disk = DiskOf(row);
      if (found.count(disk.Id) != 0) continue;
      disk.Files = FilesOf(disk.Id);
      found.emplace(disk.Id, std::move(disk));
    }
  };
  // Disks through some of their files: each with those files only.
  const auto takeFiles = [&](const std::string& where, const std::vector<TValue>& values) {
    const std::vector<TRow> rows =
        Database->Run(std::string("SELECT ") + kFileColumns + " FROM files f WHERE " + where +
                          " ORDER BY f.disk, f.id",
                      values);
    for (const TRow& row : rows) {
      TFileRecord file = FileOf(row);
      auto disk = found.find(file.DiskId);
      if (disk == found.end()) {
        const std::vector<TRow> own = Database->Run(
            std::string("SELECT ") + kDiskColumns + " FROM disks d WHERE d.id = ?", {file.DiskId});
        if (own.empty()) continue;
        disk = found.emplace(file.DiskId, DiskOf(own.front())).first;
      }
      disk->second.Files.push_back(std::move(file));
    }
  };
  const std::string select = std::string("SELECT ") + kDiskColumns + " FROM disks d WHERE ";
  switch (by) {
    case find_file: {
      const std::string like = Upper(LikePattern(what));
      // A pattern with a "/" is matched against the whole path, else against the name.
      takeFiles(what.find('/') != std::string::npos ? "UPPER(f.path) LIKE ? ESCAPE '\\'"
                                                    : "UPPER(f.name) LIKE ? ESCAPE '\\'",
                {like});
      break;
    }
    case find_hash: {
      const std::string hash = Lower(what);
      takeDisks(Database->Run(
          select + "d.image_crc32 = ? OR d.image_md5 = ? OR d.image_sha1 = ? OR d.image_sha256 = ?"
                   " OR d.data_crc32 = ? OR d.data_md5 = ? OR d.data_sha1 = ? OR d.data_sha256 = ?"
                   " ORDER BY d.id",
          {hash, hash, hash, hash, hash, hash, hash, hash}));
      takeFiles("f.sha1 = ?", {hash});
      break;
    }
    case find_label:
      takeDisks(Database->Run(select + "UPPER(d.label) LIKE ? ESCAPE '\\' ORDER BY d.id",
                              {Upper(LikePattern(what))}));
      break;
  }
  std::vector<TDiskRecord> disks;
  disks.reserve(found.size());
  for (auto& [id, disk] : found) disks.push_back(std::move(disk));
  return disks;
}

std::vector<TSameData> TCatalog::SameData() {
  std::vector<TSameData> groups;
  const std::vector<TRow> shared = Database->Run(
      "SELECT data_sha1 FROM disks GROUP BY data_sha1 HAVING COUNT(*) > 1 ORDER BY MIN(id)");
  for (const TRow& row : shared) {
    TSameData& group = groups.emplace_back();
    group.DataSha1 = TextAt(row, 0);
    for (const TRow& disk : Database->Run(std::string("SELECT ") + kDiskColumns +
                                              " FROM disks d WHERE d.data_sha1 = ? ORDER BY d.id",
                                          {group.DataSha1})) {
      group.Disks.push_back(DiskOf(disk));
    }
  }
  return groups;
}

std::vector<TSameFile> TCatalog::SameFiles() {
  // Every file with the data of its disk; grouped here, as both databases would group it.
  struct TCopy {
    TFileRecord File;
    std::string DiskData;
  };
  std::vector<TCopy> copies;
  for (const TRow& row : Database->Run(std::string("SELECT ") + kFileColumns +
                                       ", d.data_sha1 FROM files f JOIN disks d ON d.id = f.disk"
                                       " ORDER BY f.disk, f.id")) {
    copies.push_back({FileOf(row), TextAt(row, 5)});
  }
  // One group for each content an intact copy has; a damaged copy joins the groups of its name.
  std::map<std::string, std::vector<size_t>> byContent;
  std::map<std::string, std::set<std::string>> contentsOfName;
  for (size_t i = 0; i < copies.size(); ++i) {
    if (!copies[i].File.Damage.empty()) continue;
    byContent[copies[i].File.Sha1].push_back(i);
    contentsOfName[Upper(BaseName(copies[i].File.Path))].insert(copies[i].File.Sha1);
  }
  for (size_t i = 0; i < copies.size(); ++i) {
    if (copies[i].File.Damage.empty()) continue;
    const auto name = contentsOfName.find(Upper(BaseName(copies[i].File.Path)));
    if (name == contentsOfName.end()) continue;
    for (const std::string& content : name->second) byContent[content].push_back(i);
  }
  std::vector<TSameFile> groups;
  for (auto& [content, members] : byContent) {
    std::set<std::string> disks;
    for (const size_t i : members) disks.insert(copies[i].DiskData);
    // Copies on one disk read twice are the same copy.
    if (disks.size() < 2) continue;
    std::sort(members.begin(), members.end());
    TSameFile& group = groups.emplace_back();
    group.Name = Upper(BaseName(copies[members.front()].File.Path));
    for (const size_t i : members) group.Copies.push_back(copies[i].File);
  }
  std::stable_sort(groups.begin(), groups.end(),
                   [](const TSameFile& a, const TSameFile& b) { return a.Name < b.Name; });
  return groups;
}

}  // namespace catalog
