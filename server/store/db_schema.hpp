#pragma once

#include <string>

#include "core/error.hpp"
#include "server/store/db_conn.hpp"

namespace quorvel {

// Brings the file to the schema, `sessions` first, then `messages`: a missing
// table is created, every identifier in backquotes (the index right after its
// table); a missing column is
// added; a column of another declared type, or a missing foreign key, makes
// the table be rebuilt through "<table>__temp"; a missing index is created.
// Nothing is removed: extra columns, indexes, triggers and tables stay. All of
// it happens in one transaction, so a failure leaves the file as it was.
Status MigrateSchema(DbConn& conn);

// An identifier in backquotes, with backquotes inside it doubled.
std::string QuoteIdent(const std::string& name);

}  // namespace quorvel
