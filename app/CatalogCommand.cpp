// pelmo catalog: the disks of the collection as the rescues and writes added them, listed,
// shown, found, their duplicates, and all of it exported.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/BatchCommands.h"
#include "app/BatchConsole.h"
#include "app/CatalogKeeper.h"
#include "app/CommandLine.h"
#include "catalog/Catalog.h"
#include "ui/Config.h"

namespace app {
namespace {

void Out(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
}

// "12  2027-01-04T10:12:33Z  rescue D1  720 sectors, 3 bad  Atari DOS 2.0S  label A  PATH".
std::string DiskLine(const catalog::TDiskRecord& disk) {
  std::string line = std::to_string(disk.Id);
  line.resize(std::max<size_t>(line.size(), 4), ' ');
  line += "  " + disk.Added + "  " + disk.Kind;
  if (!disk.Drive.empty()) line += " " + disk.Drive;
  line += "  " + std::to_string(disk.Sectors) + " sectors, " + std::to_string(disk.Bad) + " bad";
  line += "  " + (disk.Dos.empty() ? std::string("no DOS") : disk.Dos);
  if (!disk.Label.empty()) line += "  \"" + disk.Label + "\"";
  if (!disk.Side.empty()) line += " side " + disk.Side;
  line += "  " + disk.Image;
  return line;
}

std::string FileLine(const catalog::TFileRecord& file) {
  std::string line =
      "      " + file.Path + "  " + std::to_string(file.Size) + " bytes  SHA-1 " + file.Sha1;
  line += file.Damage.empty() ? "  intact" : "  damaged: " + file.Damage;
  return line;
}

void ShowDisk(const catalog::TDiskRecord& disk) {
  const auto field = [](const std::string& name, const std::string& value) {
    std::string line = name + ":";
    line.resize(std::max<size_t>(line.size() + 1, 16), ' ');
    Out(line + value);
  };
  field("Disk", std::to_string(disk.Id));
  field("Added", disk.Added);
  field("By", disk.Kind + (disk.Drive.empty() ? "" : " in " + disk.Drive));
  field("Image", disk.Image);
  if (!disk.Serial.empty()) field("Interface", disk.Serial);
  field("Format", disk.Format);
  field("Sectors", std::to_string(disk.Sectors) + ", " + std::to_string(disk.Good) + " good, " +
                       std::to_string(disk.Bad) + " bad");
  field("DOS", disk.Dos.empty() ? "none found" : disk.Dos);
  if (!disk.DatName.empty()) field("Known dump", disk.DatName);
  if (!disk.Label.empty()) field("Label", disk.Label);
  if (!disk.Side.empty()) field("Side", disk.Side);
  if (!disk.Note.empty()) field("Note", disk.Note);
  const auto hashes = [&](const std::string& of, const platform::THashes& h) {
    field(of + " CRC-32", h.Crc32);
    field(of + " MD5", h.Md5);
    field(of + " SHA-1", h.Sha1);
    field(of + " SHA-256", h.Sha256);
  };
  hashes("File", disk.ImageHashes);
  hashes("Data", disk.DataHashes);
  field("Files", std::to_string(disk.Files.size()));
  for (const catalog::TFileRecord& file : disk.Files) Out(FileLine(file));
}

nlohmann::json HashesJson(const platform::THashes& h) {
  return {{"crc32", h.Crc32}, {"md5", h.Md5}, {"sha1", h.Sha1}, {"sha256", h.Sha256}};
}

nlohmann::json DiskJson(const catalog::TDiskRecord& disk) {
  nlohmann::json files = nlohmann::json::array();
  for (const catalog::TFileRecord& file : disk.Files) {
    files.push_back({{"path", file.Path},
                     {"size", file.Size},
                     {"sha1", file.Sha1},
                     {"damaged", !file.Damage.empty()},
                     {"damage", file.Damage}});
  }
  return {{"id", disk.Id},
          {"added", disk.Added},
          {"kind", disk.Kind},
          {"image", disk.Image},
          {"drive", disk.Drive},
          {"serial", disk.Serial},
          {"format", disk.Format},
          {"sectors", disk.Sectors},
          {"good", disk.Good},
          {"bad", disk.Bad},
          {"image_hashes", HashesJson(disk.ImageHashes)},
          {"data_hashes", HashesJson(disk.DataHashes)},
          {"dos", disk.Dos},
          {"dat_name", disk.DatName},
          {"label", disk.Label},
          {"side", disk.Side},
          {"note", disk.Note},
          {"files", files}};
}

// A field as CSV takes it: quoted when it holds a comma, a quote or a line end.
std::string Csv(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

void ExportCsv(const std::vector<catalog::TDiskRecord>& disks) {
  Out("id,added,kind,image,drive,serial,format,sectors,good,bad,image_crc32,image_md5,"
      "image_sha1,image_sha256,data_crc32,data_md5,data_sha1,data_sha256,dos,dat_name,label,"
      "side,note,files,damaged_files");
  for (const catalog::TDiskRecord& d : disks) {
    size_t damaged = 0;
    for (const catalog::TFileRecord& file : d.Files) damaged += file.Damage.empty() ? 0 : 1;
    std::string line = std::to_string(d.Id);
    for (const std::string& field : {d.Added,
                                     d.Kind,
                                     d.Image,
                                     d.Drive,
                                     d.Serial,
                                     d.Format,
                                     std::to_string(d.Sectors),
                                     std::to_string(d.Good),
                                     std::to_string(d.Bad),
                                     d.ImageHashes.Crc32,
                                     d.ImageHashes.Md5,
                                     d.ImageHashes.Sha1,
                                     d.ImageHashes.Sha256,
                                     d.DataHashes.Crc32,
                                     d.DataHashes.Md5,
                                     d.DataHashes.Sha1,
                                     d.DataHashes.Sha256,
                                     d.Dos,
                                     d.DatName,
                                     d.Label,
                                     d.Side,
                                     d.Note,
                                     std::to_string(d.Files.size()),
                                     std::to_string(damaged)}) {
      line += "," + Csv(field);
    }
    Out(line);
  }
}

int Run(catalog::TCatalog& catalog, const TCommandLine& options) {
  const std::string& action = options.Action;
  if (action == "list") {
    const std::vector<catalog::TDiskRecord> disks = catalog.List();
    for (const catalog::TDiskRecord& disk : disks) Out(DiskLine(disk));
    if (disks.empty()) Say("the catalog has no disks yet");
    return disks.empty() ? batch_some_bad : batch_all_read;
  }
  if (action == "show") {
    int64_t id = 0;
    const std::string& n = options.DiskNumber;
    const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), id);
    if (n.empty() || ec != std::errc() || end != n.data() + n.size() || id <= 0) {
      Say("show needs the number of a disk, as list gives it (see pelmo catalog --help)");
      return batch_usage;
    }
    catalog::TDiskRecord disk;
    if (!catalog.Show(id, disk)) {
      Say("the catalog has no disk " + n);
      return batch_some_bad;
    }
    ShowDisk(disk);
    return batch_all_read;
  }
  if (action == "find") {
    const int given = (options.FindFile.empty() ? 0 : 1) + (options.FindHash.empty() ? 0 : 1) +
                      (options.FindLabel.empty() ? 0 : 1);
    if (given != 1) {
      Say("find needs one of --file PATTERN, --hash HEX or --label PATTERN");
      return batch_usage;
    }
    const std::vector<catalog::TDiskRecord> disks =
        !options.FindFile.empty()   ? catalog.Find(catalog::find_file, options.FindFile)
        : !options.FindHash.empty() ? catalog.Find(catalog::find_hash, options.FindHash)
                                    : catalog.Find(catalog::find_label, options.FindLabel);
    for (const catalog::TDiskRecord& disk : disks) {
      Out(DiskLine(disk));
      for (const catalog::TFileRecord& file : disk.Files) Out(FileLine(file));
    }
    if (disks.empty()) Say("no disk in the catalog matches");
    return disks.empty() ? batch_some_bad : batch_all_read;
  }
  if (action == "dupes") {
    const std::vector<catalog::TSameData> same = catalog.SameData();
    for (const catalog::TSameData& group : same) {
      Out("same data (SHA-1 " + group.DataSha1 + ") on " + std::to_string(group.Disks.size()) +
          " disks:");
      for (const catalog::TDiskRecord& disk : group.Disks) Out("  " + DiskLine(disk));
    }
    const std::vector<catalog::TSameFile> files = catalog.SameFiles();
    for (const catalog::TSameFile& group : files) {
      Out("file " + group.Name + " on several disks:");
      for (const catalog::TFileRecord& copy : group.Copies) {
        catalog::TDiskRecord disk;
        const std::string where = catalog.Show(copy.DiskId, disk) ? disk.Image : std::string("?");
        Out("  disk " + std::to_string(copy.DiskId) + " " + where + ":");
        Out(FileLine(copy));
      }
    }
    if (same.empty() && files.empty()) Say("no disks with the same data, no file on several disks");
    return same.empty() && files.empty() ? batch_some_bad : batch_all_read;
  }
  // export
  if (options.Csv && options.ListJson) {
    Say("export takes --csv or --json, not both");
    return batch_usage;
  }
  const std::vector<catalog::TDiskRecord> disks = catalog.All();
  if (options.Csv) {
    ExportCsv(disks);
  } else {
    nlohmann::json all = nlohmann::json::array();
    for (const catalog::TDiskRecord& disk : disks) all.push_back(DiskJson(disk));
    Out(nlohmann::json{{"disks", all}}.dump(2));
  }
  return batch_all_read;
}

}  // namespace

std::string CatalogUsage() {
  return "Usage: pelmo catalog list [--catalog PATH|URL] [--config PATH]\n"
         "       pelmo catalog show N\n"
         "       pelmo catalog find --file PATTERN | --hash HEX | --label PATTERN\n"
         "       pelmo catalog dupes\n"
         "       pelmo catalog export [--csv | --json]\n"
         "The disks of the collection: every rescue, merge and write adds the disk it read, made\n"
         "or wrote, with its image's hashes (of the whole file and of its sectors alone), its DOS\n"
         "and its files with their SHA-1, and the label, side and note it was given.\n"
         "\n" +
         OptionHelp(command_catalog) +
         "\n"
         "The catalog is an SQLite file (~/.local/share/pelmo/catalog.db, or under\n"
         "$XDG_DATA_HOME) unless the INI's [Catalog] Database or --catalog names another file or\n"
         "a PostgreSQL server (postgresql://USER@HOST:PORT/DB, as libpq takes it).\n"
         "dupes lists the disks whose sectors hold the same bytes (a disk read twice), then the\n"
         "files found on disks of different data: the intact copies of one content together,\n"
         "with every damaged copy of the same name.\n"
         "Exit status: 0 something listed or found; 1 nothing found (or the catalog is empty);\n"
         "2 usage error; 8 the catalog cannot be opened.\n";
}

int CatalogCommand(int argc, char** argv) {
  TCommandLine options;
  std::string error;
  if (!ReadCommandLine(argc, argv, command_catalog, options, error)) {
    Say(error + " (see pelmo catalog --help)");
    return batch_usage;
  }
  if (options.Help) {
    std::fputs(CatalogUsage().c_str(), stdout);
    return batch_all_read;
  }
  if (options.Action.empty()) {
    Say("catalog needs an action: list, show, find, dupes or export (see pelmo catalog --help)");
    return batch_usage;
  }
  if (!options.Config.empty()) ui::TConfig::UsePath(options.Config);
  std::string where = options.Catalog;
  if (where.empty()) {
    // The settings only say where it is; nothing is written back to them.
    const ui::TConfig config;
    where = config.CatalogDatabase;
  }
  std::unique_ptr<catalog::TCatalog> opened;
  try {
    opened = OpenCatalogAt(where);
  } catch (const std::exception& failure) {
    Say(std::string("the catalog cannot be opened: ") + failure.what());
    return batch_no_catalog;
  }
  try {
    return Run(*opened, options);
  } catch (const std::exception& failure) {
    Say(failure.what());
    return batch_no_catalog;
  }
}

}  // namespace app
