#include "server/store/db_schema.hpp"

#include <strings.h>

#include <optional>
#include <string_view>
#include <vector>

#include "server/store/db_transaction.hpp"

namespace quorvel {

namespace {

struct ColumnDef {
  std::string_view name;
  std::string_view type;
};

struct ForeignKeyDef {
  std::string_view name;
  std::string_view column;
  std::string_view parent;
  std::string_view parent_column;
};

struct IndexDef {
  std::string_view name;
  std::string_view column;
};

struct TableDef {
  std::string_view name;
  std::vector<ColumnDef> columns;
  std::string_view primary_key;
  std::optional<ForeignKeyDef> foreign_key;
  std::optional<IndexDef> index;
};

const std::vector<TableDef>& Tables() {
  static const std::vector<TableDef> tables = {
      {"sessions",
       {{"id", "char(36)"},
        {"created_at", "datetime"},
        {"seq_in_max", "integer"},
        {"seq_out", "integer"},
        {"metadata", "text"}},
       "id",
       std::nullopt,
       std::nullopt},
      {"messages",
       {{"id", "char(36)"},
        {"session_id", "char(36)"},
        {"is_response", "numeric"},
        {"content", "text"},
        {"created_at", "datetime"},
        {"seq_num", "integer"},
        {"metadata", "text"}},
       "id",
       ForeignKeyDef{"fk_sessions_messages", "session_id", "sessions", "id"},
       IndexDef{"idx_messages_session_id", "session_id"}},
  };
  return tables;
}

// Identifiers and type names in SQLite compare without regard to ASCII case
// (and SQLite reports the standard type names in upper case).
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string Q(std::string_view name) { return QuoteIdent(std::string(name)); }

// One column of an existing table, as PRAGMA table_info reports it.
struct ExistingColumn {
  std::string name;
  std::string type;
  bool not_null = false;
  std::optional<std::string> default_value;
};

Result<std::vector<ExistingColumn>> ReadColumns(DbConn& conn, std::string_view table) {
  std::vector<ExistingColumn> columns;
  auto read = conn.ExecuteOnce("PRAGMA table_info(" + Q(table) + ")", {}, [&](const DbRow& row) {
    ExistingColumn column{row.Text(1), row.Text(2), row.Int64(3) != 0, std::nullopt};
    if (!row.IsNull(4)) column.default_value = row.Text(4);
    columns.push_back(std::move(column));
    return Status();
  });
  if (!read) return read.Err();
  return columns;
}

Result<bool> HasForeignKey(DbConn& conn, const TableDef& table) {
  const ForeignKeyDef& fk = *table.foreign_key;
  bool found = false;
  auto read = conn.ExecuteOnce(
      "PRAGMA foreign_key_list(" + Q(table.name) + ")", {}, [&](const DbRow& row) {
        // A reference without a column names the parent's primary key.
        if (SameName(row.Text(2), fk.parent) && SameName(row.Text(3), fk.column) &&
            (row.IsNull(4) || SameName(row.Text(4), fk.parent_column))) {
          found = true;
        }
        return Status();
      });
  if (!read) return read.Err();
  return found;
}

Result<bool> HasIndex(DbConn& conn, std::string_view name) {
  auto rows = conn.ExecuteOnce(
      "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ? COLLATE NOCASE",
      {std::string(name)});
  if (!rows) return rows.Err();
  return *rows > 0;
}

// The CREATE TABLE text of the schema, with `extra` column definitions kept
// after the schema's own columns.
std::string CreateTableText(const TableDef& table, std::string_view name,
                            const std::vector<std::string>& extra) {
  std::string sql = "CREATE TABLE " + Q(name) + " (";
  for (const ColumnDef& column : table.columns) {
    sql += Q(column.name) + " " + std::string(column.type) + ",";
  }
  for (const std::string& definition : extra) sql += definition + ",";
  sql += "PRIMARY KEY (" + Q(table.primary_key) + ")";
  if (table.foreign_key) {
    const ForeignKeyDef& fk = *table.foreign_key;
    sql += ",CONSTRAINT " + Q(fk.name) + " FOREIGN KEY (" + Q(fk.column) + ") REFERENCES " +
           Q(fk.parent) + "(" + Q(fk.parent_column) + ")";
  }
  sql += ")";
  return sql;
}

// SQLite cannot change a column's type or add a constraint in place: the
// table is created afresh as "<table>__temp", the rows are copied over, the
// old table is dropped and the new one renamed. The old table's own indexes
// and triggers go with it, so they are made again afterwards.
Status Rebuild(DbConn& conn, const TableDef& table, const std::vector<ExistingColumn>& existing) {
  const std::string temp = std::string(table.name) + "__temp";
  std::vector<std::string> extra;
  std::string copied;
  for (const ExistingColumn& column : existing) {
    if (!copied.empty()) copied += ",";
    copied += QuoteIdent(column.name);
    bool in_schema = false;
    for (const ColumnDef& def : table.columns) in_schema = in_schema || SameName(def.name, column.name);
    if (in_schema) continue;
    std::string definition = QuoteIdent(column.name);
    if (!column.type.empty()) definition += " " + column.type;
    if (column.not_null) definition += " NOT NULL";
    if (column.default_value) definition += " DEFAULT (" + *column.default_value + ")";
    extra.push_back(std::move(definition));
  }

  std::vector<std::string> dependants;
  auto read = conn.ExecuteOnce(
      "SELECT sql FROM sqlite_master WHERE type IN ('index', 'trigger') AND "
      "tbl_name = ? COLLATE NOCASE AND sql IS NOT NULL ORDER BY rowid",
      {std::string(table.name)}, [&](const DbRow& row) {
        dependants.push_back(row.Text(0));
        return Status();
      });
  if (!read) return read.Err();

  const std::vector<std::string> steps = {
      CreateTableText(table, temp, extra),
      "INSERT INTO " + Q(temp) + " (" + copied + ") SELECT " + copied + " FROM " + Q(table.name),
      "DROP TABLE " + Q(table.name),
      "ALTER TABLE " + Q(temp) + " RENAME TO " + Q(table.name),
  };
  for (const std::string& sql : steps) {
    if (auto done = conn.ExecuteOnce(sql); !done) return done.Err();
  }
  for (const std::string& sql : dependants) {
    if (auto done = conn.ExecuteOnce(sql); !done) return done.Err();
  }
  return std::nullopt;
}

Status MigrateTable(DbConn& conn, const TableDef& table) {
  auto existing = ReadColumns(conn, table.name);
  if (!existing) return existing.Err();

  if (existing->empty()) {
    if (auto done = conn.ExecuteOnce(CreateTableText(table, table.name, {})); !done) {
      return done.Err();
    }
  } else {
    std::vector<const ColumnDef*> missing;
    bool retype = false;
    for (const ColumnDef& def : table.columns) {
      const ExistingColumn* found = nullptr;
      for (const ExistingColumn& column : *existing) {
        if (SameName(column.name, def.name)) found = &column;
      }
      if (found == nullptr) {
        missing.push_back(&def);
      } else if (!SameName(found->type, def.type)) {
        retype = true;
      }
    }
    bool add_foreign_key = false;
    if (table.foreign_key) {
      auto has = HasForeignKey(conn, table);
      if (!has) return has.Err();
      add_foreign_key = !*has;
    }

    if (retype || add_foreign_key) {
      if (Status st = Rebuild(conn, table, *existing)) return st;
    } else {
      for (const ColumnDef* def : missing) {
        const std::string sql = "ALTER TABLE " + Q(table.name) + " ADD COLUMN " + Q(def->name) +
                                " " + std::string(def->type);
        if (auto done = conn.ExecuteOnce(sql); !done) return done.Err();
      }
    }
  }

  if (table.index) {
    auto has = HasIndex(conn, table.index->name);
    if (!has) return has.Err();
    if (!*has) {
      const std::string sql = "CREATE INDEX " + Q(table.index->name) + " ON " + Q(table.name) +
                              "(" + Q(table.index->column) + ")";
      if (auto done = conn.ExecuteOnce(sql); !done) return done.Err();
    }
  }
  return std::nullopt;
}

}  // namespace

std::string QuoteIdent(const std::string& name) {
  std::string out = "`";
  for (const char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

Status MigrateSchema(DbConn& conn) {
  // Dropping a table during a rebuild must not cascade into or be refused by
  // the foreign key; the setting cannot change inside a transaction, so it is
  // switched off around it and back on afterwards.
  conn.ExecuteOnce("PRAGMA foreign_keys = OFF");
  Status st = InTransaction(conn, [&]() -> Status {
    for (const TableDef& table : Tables()) {
      if (Status failed = MigrateTable(conn, table)) return failed;
    }
    // The visitor messages stored and not yet written to a backend, in the
    // order they were stored (rowid). A table of its own: the two tables
    // above keep exactly their columns. Deleting a message takes its row
    // along.
    if (auto made = conn.ExecuteOnce(
            "CREATE TABLE IF NOT EXISTS `pending_deliveries` (`message_id` char(36) NOT NULL UNIQUE "
            "REFERENCES `messages`(`id`) ON DELETE CASCADE)");
        !made) {
      return made.Err();
    }
    // A reply's quick replies, beside it for the same reason.
    if (auto made = conn.ExecuteOnce(
            "CREATE TABLE IF NOT EXISTS `reply_actions` (`message_id` char(36) NOT NULL PRIMARY KEY "
            "REFERENCES `messages`(`id`) ON DELETE CASCADE, `actions` text NOT NULL)");
        !made) {
      return made.Err();
    }
    // The author of an operator's reply, and the operator holding a
    // conversation: rows of their own, gone with their message or session.
    if (auto made = conn.ExecuteOnce(
            "CREATE TABLE IF NOT EXISTS `reply_authors` (`message_id` char(36) NOT NULL PRIMARY KEY "
            "REFERENCES `messages`(`id`) ON DELETE CASCADE, `operator` text NOT NULL)");
        !made) {
      return made.Err();
    }
    if (auto made = conn.ExecuteOnce(
            "CREATE TABLE IF NOT EXISTS `session_holders` (`session_id` char(36) NOT NULL PRIMARY KEY "
            "REFERENCES `sessions`(`id`) ON DELETE CASCADE, `operator` text NOT NULL, `since` datetime)");
        !made) {
      return made.Err();
    }
    return std::nullopt;
  });
  conn.ExecuteOnce("PRAGMA foreign_keys = ON");
  return st;
}

}  // namespace quorvel
