#pragma once
// TDatabase: the one seam between the catalog and a database server or file. Statements are
// written once, with "?" for each bound value, and every backend runs the same text: SQLite as
// it is, PostgreSQL with the "?" numbered ($1, $2, ...). Values are bound, never put in the text.
// Trap: a "?" inside a quoted literal would be numbered too; the catalog's statements have none.
// Every failure throws ECatalogError with the server's or the library's own words.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace catalog {

class ECatalogError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// This build has no backend for the catalog asked for (the Windows build has none).
class ENoBackend : public ECatalogError {
 public:
  using ECatalogError::ECatalogError;
};

// A bound value: NULL, an integer or text.
using TValue = std::variant<std::nullptr_t, int64_t, std::string>;
// A result row: each column as text, NULL as none.
using TRow = std::vector<std::optional<std::string>>;

class TDatabase {
 public:
  virtual ~TDatabase() = default;

  // Runs one statement with its values bound; the rows it returns, if any.
  virtual std::vector<TRow> Run(const std::string& sql, const std::vector<TValue>& values = {}) = 0;
  // A transaction that no other writer of the same catalog runs beside: SQLite's BEGIN
  // IMMEDIATE (waiting out another writer), PostgreSQL's BEGIN with a lock of the catalog's own.
  virtual void BeginExclusive() = 0;
  void Commit() { Run("COMMIT"); }
  void Rollback() { Run("ROLLBACK"); }
  // The column type of a table's own number, given by the database on insert.
  virtual std::string IdColumn() const = 0;
  // "SQLite catalog.db", "PostgreSQL db on host": what the lines name.
  virtual std::string Name() const = 0;
};

// The database at where: a postgresql:// (or postgres://) URL, else the path of an SQLite file
// (its folder made when missing). Throws ECatalogError when it cannot be opened, or when this
// build has no backend for it.
std::unique_ptr<TDatabase> OpenDatabase(const std::string& where);

// Whether this build has a backend for the catalog at where.
bool HasBackend(const std::string& where);

// "postgresql://..." and "postgres://...": a PostgreSQL server's address.
bool IsServerUrl(const std::string& where);

}  // namespace catalog
