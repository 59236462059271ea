/*
 * Brings a PostgreSQL database to the tables the store needs, in one transaction that takes an
 * advisory lock before a table is touched. The DDL can be run again and again: tables that exist
 * are passed over, and columns an older table lacks are added. PostgreSQL rolls DDL back like
 * data, so a failing statement leaves no half-made schema.
 */
#include "server/store/pg_schema.hpp"

namespace quorvel {

namespace {

// The advisory lock's key: any number the relays agree on.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(7318452060917340001)";

// Order matters: a table must exist before another references it. CREATE TABLE IF NOT EXISTS never
// alters an existing table, hence the separate ALTER. Deleting a message takes its pending
// delivery along, but a session that still has messages cannot be deleted.
constexpr const char* kTables = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
  id uuid PRIMARY KEY,
  created_at timestamptz NOT NULL,
  seq_in_max bigint NOT NULL DEFAULT 0 CHECK (seq_in_max >= 0),
  seq_out bigint NOT NULL DEFAULT 0 CHECK (seq_out >= 0),
  metadata text NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS messages (
  id uuid PRIMARY KEY,
  session_id uuid NOT NULL CONSTRAINT fk_sessions_messages REFERENCES sessions (id),
  is_response boolean NOT NULL,
  content text,
  created_at timestamptz NOT NULL,
  seq_num bigint NOT NULL CHECK (seq_num >= 0),
  metadata text NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_messages_session_id ON messages (session_id, created_at);
CREATE TABLE IF NOT EXISTS pending_deliveries (
  position bigserial PRIMARY KEY,
  message_id uuid NOT NULL UNIQUE REFERENCES messages (id) ON DELETE CASCADE
);
ALTER TABLE pending_deliveries ADD COLUMN IF NOT EXISTS claimed_by text,
  ADD COLUMN IF NOT EXISTS claimed_until timestamptz;
CREATE TABLE IF NOT EXISTS reply_actions (
  message_id uuid PRIMARY KEY REFERENCES messages (id) ON DELETE CASCADE,
  actions text NOT NULL
);
CREATE TABLE IF NOT EXISTS reply_authors (
  message_id uuid PRIMARY KEY REFERENCES messages (id) ON DELETE CASCADE,
  operator text NOT NULL
);
CREATE TABLE IF NOT EXISTS session_holders (
  session_id uuid PRIMARY KEY REFERENCES sessions (id) ON DELETE CASCADE,
  operator text NOT NULL,
  since timestamptz NOT NULL
);
)sql";

}  // namespace

Status MigratePgSchema(PgConn& conn) {
  if (auto begun = conn.Exec("BEGIN"); !begun) return begun.Err();
  Status failed;
  if (auto locked = conn.Exec(kSchemaLock); !locked) {
    failed = locked.Err();
  } else if (auto made = conn.Exec(kTables); !made) {
    failed = made.Err();
  }
  if (failed) {
    // Ending the transaction also frees the lock; the first error is the one reported.
    conn.Exec("ROLLBACK");
    return failed->Wrap("schema");
  }
  if (auto committed = conn.Exec("COMMIT"); !committed) return committed.Err().Wrap("schema");
  return std::nullopt;
}

}  // namespace quorvel
