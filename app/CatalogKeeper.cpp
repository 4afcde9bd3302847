#include "app/CatalogKeeper.h"

#include <exception>

#include "archive/ImageReader.h"

namespace app {

void TCatalogKeeper::Configure(const ui::TConfig& config) {
  On = config.CatalogEnabled;
  Place = config.CatalogDatabase;
  DatFolder = config.Dats;
}

void TCatalogKeeper::Override(const std::string& where, bool off) {
  if (!where.empty()) Place = where;
  if (off) On = false;
}

std::string TCatalogKeeper::Where() const {
  return Place.empty() ? catalog::DefaultCatalogPath() : Place;
}

std::unique_ptr<catalog::TCatalog> OpenCatalogAt(const std::string& where) {
  const std::string place = where.empty() ? catalog::DefaultCatalogPath() : where;
  return std::make_unique<catalog::TCatalog>(catalog::OpenDatabase(place));
}

int64_t TCatalogKeeper::Add(const TDiskFacts& facts, const TSay& say) {
  if (!On || Failed) return 0;
  if (Catalog == nullptr) {
    try {
      Catalog = OpenCatalogAt(Place);
    } catch (const catalog::ENoBackend& error) {
      Failed = true;
      say(std::string(error.what()) + ": the disks are not added to one");
      return 0;
    } catch (const std::exception& error) {
      Failed = true;
      say(std::string("the catalog cannot be opened: ") + error.what() +
          "; the disks are not added to it");
      return 0;
    }
  }
  catalog::TDiskRecord record;
  std::string error;
  if (!catalog::DescribeImage(facts.Image, facts.BadSectors, facts.Contents, record, error)) {
    say(error + "; the disk is not added to the catalog");
    return 0;
  }
  if (!DatFolder.empty()) {
    if (!DatsRead) {
      DatsRead = true;
      std::vector<std::string> files;
      if (!archive::DatFilesIn(DatFolder, files, error)) {
        say("the lists of known dumps: " + error + "; the catalog names no known dump");
      }
      for (const std::string& file : files) {
        archive::TDat dat;
        if (archive::ReadDatFile(file, dat, error)) {
          Dats.push_back(std::move(dat));
        } else {
          say(error + "; the catalog names no dump of that list");
        }
      }
    }
    archive::TImageData image;
    if (!Dats.empty() && archive::ReadImageFile(facts.Image, image, error)) {
      const std::vector<archive::TDatMatch> matches =
          archive::FindInDats(Dats, archive::DigestsOf(image));
      if (!matches.empty()) record.DatName = matches.front().Game;
    }
  }
  record.Kind = facts.Kind;
  record.Drive = facts.Drive;
  record.Serial = facts.Serial;
  record.Good = facts.Good;
  record.Bad = facts.Bad;
  record.Label = facts.Label;
  record.Side = facts.Side;
  record.Note = facts.Note;
  try {
    Catalog->Add(record);
  } catch (const std::exception& error) {
    say(std::string(error.what()) + "; the disk is not added to the catalog");
    return 0;
  }
  return record.Id;
}

}  // namespace app
