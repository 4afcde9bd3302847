#include "catalog/sqlite/SqliteDatabase.h"

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <type_traits>

#include "platform/Files.h"

namespace catalog {
namespace {

// How long a writer waits for another process's transaction before it gives up.
constexpr int kBusyTimeoutMs = 30000;
constexpr int kRetryMs = 10;

class TSqliteDatabase : public TDatabase {
 public:
  explicit TSqliteDatabase(const std::string& path) : Path(path) {
    const int opened =
        sqlite3_open_v2(path.c_str(), &Db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (opened != SQLITE_OK) {
      const std::string why = Db != nullptr ? sqlite3_errmsg(Db) : sqlite3_errstr(opened);
      sqlite3_close(Db);
      Db = nullptr;
      throw ECatalogError(path + ": " + why);
    }
    sqlite3_busy_timeout(Db, kBusyTimeoutMs);
    // Readers never wait for a writer in WAL mode; the journal is the file's from then on. Two
    // processes making a new file at once: the one that cannot have the lock now is told so at
    // once (the busy timeout does not wait there), and tries again.
    for (int waited = 0;; waited += kRetryMs) {
      try {
        Run("PRAGMA journal_mode=WAL", {});
        break;
      } catch (const ECatalogError&) {
        if ((LastCode != SQLITE_BUSY && LastCode != SQLITE_LOCKED) || waited >= kBusyTimeoutMs) {
          throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs));
      }
    }
    Run("PRAGMA foreign_keys=ON", {});
  }
  ~TSqliteDatabase() override { sqlite3_close(Db); }
  TSqliteDatabase(const TSqliteDatabase&) = delete;
  TSqliteDatabase& operator=(const TSqliteDatabase&) = delete;

  std::vector<TRow> Run(const std::string& sql, const std::vector<TValue>& values) override {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(Db, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr) !=
        SQLITE_OK) {
      throw Failure();
    }
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(statement, sqlite3_finalize);
    for (size_t i = 0; i < values.size(); ++i) Bind(statement, static_cast<int>(i + 1), values[i]);
    std::vector<TRow> rows;
    for (;;) {
      const int step = sqlite3_step(statement);
      if (step == SQLITE_DONE) break;
      if (step != SQLITE_ROW) throw Failure();
      TRow& row = rows.emplace_back();
      const int columns = sqlite3_column_count(statement);
      for (int c = 0; c < columns; ++c) {
        const unsigned char* text = sqlite3_column_text(statement, c);
        if (text == nullptr) {
          row.emplace_back();
        } else {
          row.emplace_back(std::string(reinterpret_cast<const char*>(text),
                                       static_cast<size_t>(sqlite3_column_bytes(statement, c))));
        }
      }
    }
    return rows;
  }

  void BeginExclusive() override { Run("BEGIN IMMEDIATE", {}); }
  std::string IdColumn() const override { return "INTEGER PRIMARY KEY AUTOINCREMENT"; }
  std::string Name() const override { return "the SQLite catalog " + Path; }

 private:
  ECatalogError Failure() {
    LastCode = sqlite3_errcode(Db);
    return ECatalogError(Name() + ": " + sqlite3_errmsg(Db));
  }

  void Bind(sqlite3_stmt* statement, int n, const TValue& value) {
    int bound = SQLITE_OK;
    if (const auto* number = std::get_if<int64_t>(&value)) {
      bound = sqlite3_bind_int64(statement, n, *number);
    } else if (const auto* text = std::get_if<std::string>(&value)) {
      bound = sqlite3_bind_text(statement, n, text->data(), static_cast<int>(text->size()),
                                SQLITE_TRANSIENT);
    } else {
      bound = sqlite3_bind_null(statement, n);
    }
    if (bound != SQLITE_OK) throw Failure();
  }

  std::string Path;
  sqlite3* Db = nullptr;
  int LastCode = SQLITE_OK;  // of the last failure
};

}  // namespace

std::unique_ptr<TDatabase> OpenSqliteDatabase(const std::string& path) {
  std::error_code code;
  const std::filesystem::path folder = platform::PathOf(path).parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder, code);
  if (code) throw ECatalogError(path + ": its folder cannot be made (" + code.message() + ")");
  return std::make_unique<TSqliteDatabase>(path);
}

}  // namespace catalog
