#pragma once
// The catalog in an SQLite file: WAL journal, a busy timeout so that two processes adding at
// once wait for each other instead of failing, foreign keys on.
#include <memory>
#include <string>

#include "catalog/Database.h"

namespace catalog {

std::unique_ptr<TDatabase> OpenSqliteDatabase(const std::string& path);

}  // namespace catalog
