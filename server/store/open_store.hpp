#pragma once

#include <memory>
#include <string>

#include "core/error.hpp"
#include "server/store/store.hpp"

namespace quorvel {

// Connections a relay keeps to PostgreSQL unless QUORVEL_DATABASE_CONNECTIONS
// says otherwise.
inline constexpr size_t kDefaultPgConnections = 4;

// The relay's store: PostgreSQL at `database_url` when it is set, else the
// SQLite file `db_name`; its schema brought up to date.
Result<std::shared_ptr<Store>> OpenStore(const std::string& db_name, const std::string& database_url,
                                         size_t pg_connections = kDefaultPgConnections);

// Where the store is, for the log: the file, or the PostgreSQL address
// without its password.
std::string StoreAddress(const std::string& db_name, const std::string& database_url);

}  // namespace quorvel
