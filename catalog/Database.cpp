#include "catalog/Database.h"

#if PELMO_CATALOG_SQLITE
#include "catalog/sqlite/SqliteDatabase.h"
#endif
#if PELMO_CATALOG_POSTGRES
#include "catalog/postgres/PostgresDatabase.h"
#endif

namespace catalog {

bool IsServerUrl(const std::string& where) {
  return where.rfind("postgresql://", 0) == 0 || where.rfind("postgres://", 0) == 0;
}

bool HasBackend(const std::string& where) {
#if PELMO_CATALOG_POSTGRES
  const bool server = true;
#else
  const bool server = false;
#endif
#if PELMO_CATALOG_SQLITE
  const bool file = true;
#else
  const bool file = false;
#endif
  return IsServerUrl(where) ? server : file;
}

std::unique_ptr<TDatabase> OpenDatabase(const std::string& where) {
  if (IsServerUrl(where)) {
#if PELMO_CATALOG_POSTGRES
    return OpenPostgresDatabase(where);
#else
    throw ENoBackend("this build has no catalog on a PostgreSQL server");
#endif
  }
#if PELMO_CATALOG_SQLITE
  if (where.empty()) throw ECatalogError("no folder for the catalog (no home folder)");
  return OpenSqliteDatabase(where);
#else
  throw ENoBackend("this build has no catalog");
#endif
}

}  // namespace catalog
