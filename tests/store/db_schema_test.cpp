/*
 * Runs Database::Connect on SQLite files in different starting states and then inspects the files
 * through separate RawDb connections. Most tests follow one path: prepare a file with raw SQL,
 * connect once or twice, then compare the stored schema text and the rows with exact expected
 * strings. The schema constants serve both as expected results and as starting schemas, so a
 * change to one alters both sides of a test. Successful migrations must keep rows, unknown
 * columns, indexes and tables, and a failed one must leave the schema and rows unchanged.
 */
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/db_fixture.hpp"
#include "server/store/database.hpp"

namespace quorvel {
namespace {

using testing::RawDb;
using testing::ReadFileBytes;
using testing::StdoutCapture;
using testing::TempDir;

// Compared character for character with the text SQLite keeps in sqlite_master, so spacing,
// back-quotes and letter case all count.
const std::string kSessionsSql =
    "CREATE TABLE `sessions` (`id` char(36),`created_at` datetime,`seq_in_max` integer,"
    "`seq_out` integer,`metadata` text,PRIMARY KEY (`id`))";
// The named constraint has no ON DELETE clause, so unlike the relay's own tables this one does not
// cascade when its parent row goes.
const std::string kMessagesSql =
    "CREATE TABLE `messages` (`id` char(36),`session_id` char(36),`is_response` numeric,"
    "`content` text,`created_at` datetime,`seq_num` integer,`metadata` text,PRIMARY KEY (`id`),"
    "CONSTRAINT `fk_sessions_messages` FOREIGN KEY (`session_id`) REFERENCES `sessions`(`id`))";
const std::string kIndexSql = "CREATE INDEX `idx_messages_session_id` ON `messages`(`session_id`)";
// The relay's own table beside the two, for messages waiting for a backend.
const std::string kPendingSql =
    "CREATE TABLE `pending_deliveries` (`message_id` char(36) NOT NULL UNIQUE REFERENCES `messages`(`id`) "
    "ON DELETE CASCADE)";
const std::string kActionsSql =
    "CREATE TABLE `reply_actions` (`message_id` char(36) NOT NULL PRIMARY KEY REFERENCES `messages`(`id`) ON "
    "DELETE CASCADE, `actions` text NOT NULL)";
const std::string kAuthorsSql =
    "CREATE TABLE `reply_authors` (`message_id` char(36) NOT NULL PRIMARY KEY REFERENCES `messages`(`id`) ON "
    "DELETE CASCADE, `operator` text NOT NULL)";
const std::string kHoldersSql =
    "CREATE TABLE `session_holders` (`session_id` char(36) NOT NULL PRIMARY KEY REFERENCES `sessions`(`id`) ON "
    "DELETE CASCADE, `operator` text NOT NULL, `since` datetime)";

// Returns one string per schema object, with columns joined by "|" and SQL NULL shown as "NULL".
// Sorting by name keeps the result independent of the order in which the objects were created.
std::vector<std::string> Master(const std::string& path) {
  RawDb db(path);
  return db.Rows("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name");
}

// Connects, keeping the report lines of the start-up out of the test output.
Result<std::shared_ptr<Database>> Connect(const std::string& path) {
  // The guard has to be a named local: it is destroyed only after the return value has been built,
  // so it covers the whole Database::Connect call.
  StdoutCapture quiet;
  return Database::Connect(path);
}

// The connection is dropped on return, so the test does not hold it while reading the file. A
// failed ASSERT here leaves only this helper; the calling test carries on and may report further
// failures.
void ExpectConnects(const std::string& path) {
  auto db = Connect(path);
  ASSERT_TRUE(db.Ok()) << db.Err().Text();
}

// GoogleTest builds a new fixture object for each test, so no test sees another's file. The order
// of the members matters: path_ is initialised from dir_, which must therefore be declared first.
class DbSchemaTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string path_ = dir_.File("quorvel.db");
};

TEST_F(DbSchemaTest, FreshFileGetsTheSchema) {
  ExpectConnects(path_);
  // Rows come in name order: "session_holders" precedes "sessions" because "_" sorts before "s".
  // The sqlite_autoindex entries are those SQLite makes itself for the PRIMARY KEY and UNIQUE
  // columns; they have no SQL text, hence NULL.
  EXPECT_EQ(Master(path_), (std::vector<std::string>{
                               "index|idx_messages_session_id|messages|" + kIndexSql,
                               "table|messages|messages|" + kMessagesSql,
                               "table|pending_deliveries|pending_deliveries|" + kPendingSql,
                               "table|reply_actions|reply_actions|" + kActionsSql,
                               "table|reply_authors|reply_authors|" + kAuthorsSql,
                               "table|session_holders|session_holders|" + kHoldersSql,
                               "table|sessions|sessions|" + kSessionsSql,
                               "index|sqlite_autoindex_messages_1|messages|NULL",
                               "index|sqlite_autoindex_pending_deliveries_1|pending_deliveries|NULL",
                               "index|sqlite_autoindex_reply_actions_1|reply_actions|NULL",
                               "index|sqlite_autoindex_reply_authors_1|reply_authors|NULL",
                               "index|sqlite_autoindex_session_holders_1|session_holders|NULL",
                               "index|sqlite_autoindex_sessions_1|sessions|NULL",
                           }));
  RawDb db(path_);
  // name|type|notnull|default|pk: no NOT NULL, no DEFAULT.
  EXPECT_EQ(db.Rows("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('sessions')"),
            (std::vector<std::string>{"id|char(36)|0|NULL|1", "created_at|datetime|0|NULL|0",
                                      "seq_in_max|INTEGER|0|NULL|0", "seq_out|INTEGER|0|NULL|0",
                                      "metadata|TEXT|0|NULL|0"}));
  // "notnull" is quoted because it is an SQLite keyword. Integer and text come back in upper case
  // although the CREATE statement has them in lower case, while char(36), datetime and numeric
  // keep their spelling. The last field is 1 for the key column and 0 for the others.
  EXPECT_EQ(db.Rows("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('messages')"),
            (std::vector<std::string>{"id|char(36)|0|NULL|1", "session_id|char(36)|0|NULL|0",
                                      "is_response|numeric|0|NULL|0", "content|TEXT|0|NULL|0",
                                      "created_at|datetime|0|NULL|0", "seq_num|INTEGER|0|NULL|0",
                                      "metadata|TEXT|0|NULL|0"}));
  // NO ACTION is what SQLite reports when a foreign key names no action, so this also pins the
  // absence of a cascade from sessions to messages.
  EXPECT_EQ(db.Rows("SELECT \"table\", \"from\", \"to\", on_update, on_delete "
                    "FROM pragma_foreign_key_list('messages')"),
            (std::vector<std::string>{"sessions|session_id|id|NO ACTION|NO ACTION"}));
}

TEST_F(DbSchemaTest, SecondStartChangesNothing) {
  ExpectConnects(path_);
  const auto master = Master(path_);
  // Comparing bytes is stricter than comparing the schema: SQLite keeps a change counter in the
  // file header, so even a write that ends with the same tables could show up here.
  const auto bytes = ReadFileBytes(path_);
  ExpectConnects(path_);
  EXPECT_EQ(Master(path_), master);
  EXPECT_EQ(ReadFileBytes(path_), bytes);
}

TEST_F(DbSchemaTest, MissingColumnIsAddedAndRowsKept) {
  {
    // The block ends the raw connection before the relay connects, so the two never have the file
    // open together.
    RawDb db(path_);
    db.Exec("CREATE TABLE `sessions` (`id` char(36),`created_at` datetime,`seq_in_max` integer,"
            "`seq_out` integer,PRIMARY KEY (`id`))");
    db.Exec("INSERT INTO sessions VALUES ('a', '2024-06-10 08:13:20+02:00', 3, 4), "
            "('b', '2024-06-11 08:13:20+02:00', 5, 6)");
  }
  ExpectConnects(path_);
  RawDb db(path_);
  // The old rows read NULL in the new column because it is added without a default.
  EXPECT_EQ(db.Rows("SELECT * FROM sessions ORDER BY id"),
            (std::vector<std::string>{"a|2024-06-10 08:13:20+02:00|3|4|NULL",
                                      "b|2024-06-11 08:13:20+02:00|5|6|NULL"}));
  // The space before `metadata` is the trace of ALTER TABLE ADD COLUMN, which splices the new
  // column into the stored text after the last column and before PRIMARY KEY. A table rebuild
  // would instead leave the name in double quotes, as the next test shows.
  EXPECT_EQ(db.Rows("SELECT sql FROM sqlite_master WHERE name = 'sessions'"),
            (std::vector<std::string>{
                "CREATE TABLE `sessions` (`id` char(36),`created_at` datetime,"
                "`seq_in_max` integer,`seq_out` integer, `metadata` text,PRIMARY KEY (`id`))"}));
  EXPECT_EQ(db.Rows("SELECT sql FROM sqlite_master WHERE name = 'messages'"),
            (std::vector<std::string>{kMessagesSql}));
}

TEST_F(DbSchemaTest, ColumnOfAnotherTypeIsRebuiltKeepingRowsAndExtras) {
  {
    RawDb db(path_);
    // Here seq_out is varchar(20) where the schema wants integer. SQLite cannot change a column's
    // type with ALTER TABLE, so the table has to be rebuilt and its rows copied. The note column
    // is unknown to the schema and checks that its type, NOT NULL and default survive the copy.
    db.Exec("CREATE TABLE `sessions` (`id` char(36),`created_at` datetime,`seq_in_max` integer,"
            "`seq_out` varchar(20),`note` varchar(10) NOT NULL DEFAULT 'x',`metadata` text,"
            "PRIMARY KEY (`id`))");
    db.Exec("CREATE INDEX `idx_note` ON `sessions`(`note`)");
    db.Exec("INSERT INTO sessions VALUES ('a', 't1', 3, '4', 'n1', 'm1'), ('b', 't2', 5, '6', 'n2', '')");
  }
  ExpectConnects(path_);
  const auto master = Master(path_);
  RawDb db(path_);
  // The rebuilt table lists the schema's own columns first and the extra one after them, so note
  // moves behind metadata. Its default comes back in parentheses, as ('x').
  EXPECT_EQ(db.Rows("SELECT sql FROM sqlite_master WHERE name = 'sessions'"),
            (std::vector<std::string>{
                // SQLite writes the new name in double quotes when it renames the table.
                "CREATE TABLE \"sessions\" (`id` char(36),`created_at` datetime,"
                "`seq_in_max` integer,`seq_out` integer,`metadata` text,"
                "`note` varchar(10) NOT NULL DEFAULT ('x'),PRIMARY KEY (`id`))"}));
  // typeof proves that the values were converted and not just relabelled: the text '4' is now the
  // integer 4. The empty metadata of row b stays an empty string; a NULL would print as "NULL".
  EXPECT_EQ(db.Rows("SELECT id, created_at, seq_in_max, seq_out, typeof(seq_out), metadata, note "
                    "FROM sessions ORDER BY id"),
            (std::vector<std::string>{"a|t1|3|4|integer|m1|n1", "b|t2|5|6|integer||n2"}));
  // Dropping a table in SQLite drops its indexes too, so a rebuild has to create this one again.
  EXPECT_EQ(db.Rows("SELECT sql FROM sqlite_master WHERE name = 'idx_note'"),
            (std::vector<std::string>{"CREATE INDEX `idx_note` ON `sessions`(`note`)"}));
  // The rebuild goes through a table with "temp" in its name, which must be gone afterwards.
  EXPECT_TRUE(db.Rows("SELECT name FROM sqlite_master WHERE name LIKE '%temp%'").empty());

  // The rebuilt schema is the schema: nothing more to do next time.
  ExpectConnects(path_);
  // The double-quoted name and the parenthesised default must not count as differences, or each
  // start would rebuild the table again.
  EXPECT_EQ(Master(path_), master);
}

TEST_F(DbSchemaTest, MissingForeignKeyAndIndexAreAdded) {
  {
    RawDb db(path_);
    db.Exec(kSessionsSql);
    // The columns match the schema but the foreign key is absent. SQLite has no ALTER TABLE form
    // that adds one, so this also takes a rebuild, which must carry the unknown extra column
    // along.
    db.Exec("CREATE TABLE `messages` (`id` char(36),`session_id` char(36),`is_response` numeric,"
            "`content` text,`created_at` datetime,`seq_num` integer,`metadata` text,`extra` blob,"
            "PRIMARY KEY (`id`))");
    db.Exec("CREATE TABLE `other` (`x` integer)");
    db.Exec("INSERT INTO sessions VALUES ('s', 't', 1, 1, '')");
    // A row whose session is gone stays: nothing is removed.
    db.Exec("INSERT INTO messages VALUES ('m1', 's', 0, 'hi', 't1', 1, '', x'00'), "
            "('m2', 'gone', 1, 'yo', 't2', 2, 'meta', NULL)");
  }
  ExpectConnects(path_);
  RawDb db(path_);
  EXPECT_EQ(db.Rows("SELECT \"table\", \"from\", \"to\" FROM pragma_foreign_key_list('messages')"),
            (std::vector<std::string>{"sessions|session_id|id"}));
  EXPECT_EQ(db.Rows("SELECT sql FROM sqlite_master WHERE name = 'idx_messages_session_id'"),
            (std::vector<std::string>{kIndexSql}));
  // m2 points to a session that does not exist, so its survival shows that the copy is not refused
  // over the new foreign key. hex() makes the blob printable: x'00' gives "00", and NULL gives an
  // empty string, which is why m2 ends in "|".
  EXPECT_EQ(db.Rows("SELECT id, session_id, is_response, content, created_at, seq_num, metadata, "
                    "hex(extra) FROM messages ORDER BY id"),
            (std::vector<std::string>{"m1|s|0|hi|t1|1||00", "m2|gone|1|yo|t2|2|meta|"}));
  EXPECT_EQ(db.Rows("SELECT name FROM sqlite_master WHERE name = 'other'"),
            (std::vector<std::string>{"other"}));
}

TEST_F(DbSchemaTest, OnlyTheMissingIndexIsAdded) {
  {
    RawDb db(path_);
    db.Exec(kSessionsSql);
    db.Exec(kMessagesSql);
  }
  ExpectConnects(path_);
  // Both prepared tables still have their back-quoted names, which shows that neither was rebuilt.
  // The relay's four further tables were absent from the prepared file too, so they appear beside
  // the index.
  EXPECT_EQ(Master(path_), (std::vector<std::string>{
                               "index|idx_messages_session_id|messages|" + kIndexSql,
                               "table|messages|messages|" + kMessagesSql,
                               "table|pending_deliveries|pending_deliveries|" + kPendingSql,
                               "table|reply_actions|reply_actions|" + kActionsSql,
                               "table|reply_authors|reply_authors|" + kAuthorsSql,
                               "table|session_holders|session_holders|" + kHoldersSql,
                               "table|sessions|sessions|" + kSessionsSql,
                               "index|sqlite_autoindex_messages_1|messages|NULL",
                               "index|sqlite_autoindex_pending_deliveries_1|pending_deliveries|NULL",
                               "index|sqlite_autoindex_reply_actions_1|reply_actions|NULL",
                               "index|sqlite_autoindex_reply_authors_1|reply_authors|NULL",
                               "index|sqlite_autoindex_session_holders_1|session_holders|NULL",
                               "index|sqlite_autoindex_sessions_1|sessions|NULL",
                           }));
}

TEST_F(DbSchemaTest, FailedMigrationLeavesTheFileAsItWas) {
  {
    RawDb db(path_);
    // Two rows with one id cannot move into a table keyed on id.
    db.Exec("CREATE TABLE `sessions` (`id` char(36),`seq_out` text)");
    // The old table has no key, so it accepts the id 'a' twice. The schema's sessions table is
    // keyed on id, and the second row collides during the copy.
    db.Exec("INSERT INTO sessions VALUES ('a', '1'), ('a', '2')");
  }
  const auto master = Master(path_);
  auto db = Connect(path_);
  ASSERT_FALSE(db.Ok());
  // The error names the temporary table, so the failure comes in the middle of the rebuild, after
  // that table was created. The checks below therefore show that its creation was undone as well.
  EXPECT_EQ(db.Err().Text(), "UNIQUE constraint failed: sessions__temp.id");
  EXPECT_EQ(Master(path_), master);
  EXPECT_EQ(RawDb(path_).Rows("SELECT * FROM sessions"), (std::vector<std::string>{"a|1", "a|2"}));
}

TEST_F(DbSchemaTest, BadPathsFail) {
  const std::string not_a_db = dir_.File("notes.txt");
  {
    std::ofstream out(not_a_db);
    // The file is long enough to hold a full SQLite header but lacks the signature that SQLite
    // looks for at its start.
    out << std::string(4096, 'x');
  }
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {dir_.File("missing/quorvel.db"), "unable to open database file"},
      {not_a_db, "file is not a database"},
  };
  for (const Case& c : cases) {
    auto db = Connect(c.path);
    ASSERT_FALSE(db.Ok()) << c.path;
    // Only the beginning is compared, so the message may go on with further detail after the
    // expected words.
    EXPECT_EQ(db.Err().Text().substr(0, c.error.size()), c.error) << db.Err().Text();
  }
  // A refused file must keep its contents, and a missing parent directory must not be created on
  // the way to the error.
  EXPECT_EQ(ReadFileBytes(not_a_db), std::string(4096, 'x'));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("missing")));
}

}  // namespace
}  // namespace quorvel
