#pragma once
// The catalog on a PostgreSQL server, through libpq: the URL as libpq takes it
// (postgresql://USER@HOST:PORT/DB?host=/socket/folder...), every statement with its values
// sent apart from its text.
#include <memory>
#include <string>

#include "catalog/Database.h"

namespace catalog {

std::unique_ptr<TDatabase> OpenPostgresDatabase(const std::string& url);

}  // namespace catalog
