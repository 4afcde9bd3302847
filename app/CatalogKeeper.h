#pragma once
// TCatalogKeeper: the catalog as a rescue, a merge and a write add to it: where it is, whether to
// add at all (the INI's [Catalog] section, the command line over it), opened the first time a disk
// is added and kept open for the next disks of a series.
// A disk the lists of known dumps hold gets the name they give it.
// Trap: the catalog never stops the work: one that cannot be opened is one warning (once, not
// for every disk), one that refuses a disk a line each time; the image and its report stay.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive/Contents.h"
#include "archive/Dat.h"
#include "catalog/Catalog.h"
#include "ui/Config.h"

namespace app {

// What the work knows of a disk besides its image.
struct TDiskFacts {
  std::string Kind;    // "rescue", "merge" or "write"
  std::string Image;   // the image file
  std::string Drive;   // "D1"; empty for a merge
  std::string Serial;  // the interface's
  uint32_t Good = 0;
  uint32_t Bad = 0;
  std::vector<bool> BadSectors;     // from sector 1; those not read
  archive::TDiskContents Contents;  // what the rescue told of each file
  std::string Label, Side, Note;
};

class TCatalogKeeper {
 public:
  using TSay = std::function<void(const std::string& line)>;

  // From the settings: [Catalog] Enabled, Database, and Dats (the lists of known dumps that
  // name a disk they hold).
  void Configure(const ui::TConfig& config);
  // The command line's --catalog and --no-catalog over the settings.
  void Override(const std::string& where, bool off);

  // Adds the disk: its number in the catalog, or 0 when it is not added (switched off, or what
  // went wrong said through say, never thrown).
  int64_t Add(const TDiskFacts& facts, const TSay& say);

  bool Enabled() const { return On; }
  // This build has a backend for the catalog set (the Windows build has none).
  bool Available() const { return catalog::HasBackend(Where()); }
  // The catalog's place: the one set, else the user's data folder's.
  std::string Where() const;

 private:
  bool On = true;
  std::string Place;
  bool Failed = false;  // the catalog could not be opened: said once, not tried again
  std::unique_ptr<catalog::TCatalog> Catalog;
  std::string DatFolder;
  bool DatsRead = false;  // read once, for every disk of a series
  std::vector<archive::TDat> Dats;
};

// The catalog at where (empty: the user's data folder's), opened and brought up to date; throws
// catalog::ECatalogError.
std::unique_ptr<catalog::TCatalog> OpenCatalogAt(const std::string& where);

}  // namespace app
