#pragma once

#include "core/error.hpp"
#include "server/store/pg_conn.hpp"

namespace quorvel {

// Creates the tables in PostgreSQL, or brings them up to date: the same
// tables and columns as in SQLite, with native types (uuid, timestamptz,
// bigint, boolean, text). Runs under a transaction-wide advisory lock, so
// that relays starting at once take turns and each finds the work done.
Status MigratePgSchema(PgConn& conn);

}  // namespace quorvel
