#pragma once
// Where a test's catalog lives: an SQLite file in the test's folder, or a database of its own on
// the PostgreSQL server that scripts/pg-test.sh starts (its address in PELMO_TEST_POSTGRES, a
// postgresql:// URL of the server's postgres database). A test on PostgreSQL without that server
// is skipped, with the reason.
// Trap: the database is dropped when the place goes; close every connection to it before.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "catalog/Database.h"

namespace testsupport {

enum TCatalogKind : uint8_t { catalog_sqlite, catalog_postgres };

inline const char* CatalogKindName(TCatalogKind kind) {
  return kind == catalog_sqlite ? "SQLite" : "PostgreSQL";
}

class TCatalogPlace {
 public:
  // Empty Where() when there is no server: the test then skips with Reason().
  TCatalogPlace(TCatalogKind kind, const std::filesystem::path& folder) {
    if (kind == catalog_sqlite) {
      Location = (folder / "catalog.db").string();
      return;
    }
    const char* server = std::getenv("PELMO_TEST_POSTGRES");
    if (server == nullptr || *server == '\0') {
      Why = "no PostgreSQL server: scripts/pg-test.sh starts one and runs these tests on it";
      return;
    }
    Server = server;
    static std::atomic<int> made{0};
    Database = "pelmo_test_" + std::to_string(::getpid()) + "_" + std::to_string(++made);
    catalog::OpenDatabase(Server)->Run("CREATE DATABASE " + Database);
    // postgresql://USER@/postgres?host=... : the same server, the test's database.
    const size_t at = Server.find("/postgres");
    Location = Server.substr(0, at) + "/" + Database + Server.substr(at + 9);
  }
  ~TCatalogPlace() {
    if (Database.empty()) return;
    try {
      catalog::OpenDatabase(Server)->Run("DROP DATABASE IF EXISTS " + Database);
    } catch (const catalog::ECatalogError& error) {
      ADD_FAILURE() << error.what();
    }
  }
  TCatalogPlace(const TCatalogPlace&) = delete;
  TCatalogPlace& operator=(const TCatalogPlace&) = delete;

  const std::string& Where() const { return Location; }
  const std::string& Reason() const { return Why; }

 private:
  std::string Location;
  std::string Why;
  std::string Server;
  std::string Database;
};

}  // namespace testsupport
