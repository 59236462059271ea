/*
 * Carries each store operation to the one database thread as a closure over its DbConn. The
 * coroutines suspend in Database::Run and resume with the closure's result; the statements
 * themselves are in free functions of the namespace, apart from the probe's. MarkDelivered queues
 * its closure and does not wait, while WaitingNow and Drain block the calling thread through
 * RunAndWait.
 */
#include "server/store/sqlite_store.hpp"

#include <future>

#include "server/store/database_run.hpp"
#include "server/store/db_rows.hpp"
#include "server/store/db_transaction.hpp"

namespace quorvel {

namespace {

// Runs `fn` on the database thread and waits for it: for start-up and
// shutdown, never for a channel.
template <class F>
void RunAndWait(Database& db, F fn) {
  // `fn` points into the caller's frame, which holds because RunAndWait does not return before
  // Finish has run. `done` is set in Finish and not in Run, so the wait lasts until the work is
  // committed, not just until its statements have run.
  struct Job : Database::Task {
    F* fn;
    std::promise<void> done;
    void Run(DbConn& conn) override { (*fn)(conn); }
    void Finish() override { done.set_value(); }
  };
  auto job = std::make_unique<Job>();
  job->fn = &fn;
  // Taken before Post, which takes the job away; the future stays valid after the job is gone.
  std::future<void> done = job->done.get_future();
  db.Post(std::move(job));
  done.wait();
}

}  // namespace

Result<std::shared_ptr<SqliteStore>> SqliteStore::Open(const std::string& db_name) {
  Result<std::shared_ptr<Database>> db = Database::Connect(db_name);
  if (!db) return db.Err();
  return std::make_shared<SqliteStore>(std::move(*db));
}

boost::asio::awaitable<Status> SqliteStore::CreateSession(const SessionRow& row) {
  // The closure may hold a reference because the coroutine stays suspended, its frame intact,
  // until the work is done; the caller keeps `row` alive meanwhile.
  co_return co_await db_->Run([&row](DbConn& conn) { return InsertSession(conn, row); });
}

boost::asio::awaitable<Result<std::optional<SessionRow>>> SqliteStore::FindSession(const std::string& id) {
  // The qualification picks the free function; a bare FindSession would find this member and not
  // compile.
  co_return co_await db_->Run([&id](DbConn& conn) { return quorvel::FindSession(conn, id); });
}

boost::asio::awaitable<Result<std::optional<uint64_t>>> SqliteStore::StoreVisitorMessage(const MessageRow& row,
                                                                                         Handing handing) {
  // kHere and kAnyRelay come to the same in a store of one relay; just kNobody stores the message
  // without a waiting record.
  const bool waiting = handing != Handing::kNobody;
  co_return co_await db_->Run([&row, waiting](DbConn& conn) { return quorvel::StoreVisitorMessage(conn, row, waiting); });
}

boost::asio::awaitable<Result<std::optional<uint64_t>>> SqliteStore::StoreReply(const MessageRow& row) {
  co_return co_await db_->Run([&row](DbConn& conn) { return quorvel::StoreReply(conn, row); });
}

boost::asio::awaitable<Result<std::vector<HistoryRow>>> SqliteStore::LoadRecentMessages(const std::string& session_id,
                                                                                        size_t inline_limit) {
  co_return co_await db_->Run(
      [&session_id, &inline_limit](DbConn& conn) { return quorvel::LoadRecentMessages(conn, session_id, inline_limit); });
}

boost::asio::awaitable<Result<std::optional<std::string>>> SqliteStore::LoadMessageContent(const std::string& id) {
  co_return co_await db_->Run([&id](DbConn& conn) { return quorvel::LoadMessageContent(conn, id); });
}

boost::asio::awaitable<Result<std::optional<MessageRow>>> SqliteStore::FindMessage(const std::string& id) {
  co_return co_await db_->Run([&id](DbConn& conn) { return quorvel::FindMessage(conn, id); });
}

boost::asio::awaitable<Result<int64_t>> SqliteStore::DeleteSession(const std::string& id) {
  co_return co_await db_->Run([&id](DbConn& conn) { return quorvel::DeleteSession(conn, id); });
}

boost::asio::awaitable<Result<SweepStep>> SqliteStore::SweepExpired(std::chrono::system_clock::time_point cutoff,
                                                                    const std::string& after, size_t limit) {
  co_return co_await db_->Run([&](DbConn& conn) { return SweepExpiredSessions(conn, cutoff, after, limit); });
}

boost::asio::awaitable<Result<std::vector<ConversationRow>>> SqliteStore::ListConversations(size_t limit) {
  co_return co_await db_->Run([limit](DbConn& conn) { return quorvel::ListConversations(conn, limit); });
}

boost::asio::awaitable<Result<std::optional<ConversationRow>>> SqliteStore::FindConversation(
    const std::string& session_id) {
  co_return co_await db_->Run([&session_id](DbConn& conn) { return quorvel::FindConversation(conn, session_id); });
}

boost::asio::awaitable<Result<std::vector<MessageRow>>> SqliteStore::LoadMessagesBefore(const std::string& session_id,
                                                                                        const std::string& before,
                                                                                        size_t limit) {
  co_return co_await db_->Run(
      [&](DbConn& conn) { return quorvel::LoadMessagesBefore(conn, session_id, before, limit); });
}

boost::asio::awaitable<Result<std::vector<std::pair<std::string, std::string>>>> SqliteStore::LoadHolders() {
  co_return co_await db_->Run([](DbConn& conn) { return quorvel::LoadHolders(conn); });
}

boost::asio::awaitable<Result<bool>> SqliteStore::SetHolder(const std::string& session_id, const std::string& holder) {
  // Read before the work is queued, so time spent waiting for the database thread does not shift
  // it.
  const auto now = std::chrono::system_clock::now();
  co_return co_await db_->Run([&](DbConn& conn) { return quorvel::SetHolder(conn, session_id, holder, now); });
}

boost::asio::awaitable<Status> SqliteStore::Probe() {
  co_return co_await db_->Run([](DbConn& conn) {
    // The read changes nothing; the transaction around it is what shows whether the store can
    // write.
    return InTransaction(conn, [&conn]() -> Status {
      Result<int64_t> read = conn.Execute("SELECT 1");
      return read ? Status() : Status(read.Err());
    });
  });
}

void SqliteStore::MarkDelivered(std::string message_id) {
  // The id moves into the closure because the caller goes on at once. The outcome of the removal
  // is dropped: a record that stays is offered again after a restart.
  db_->RunDetached([id = std::move(message_id)](DbConn& conn) { RemovePendingDelivery(conn, id); });
}

boost::asio::awaitable<Result<std::vector<PendingDelivery>>> SqliteStore::LoadPendingDeliveries(int64_t after,
                                                                                                int64_t through,
                                                                                                size_t limit) {
  co_return co_await db_->Run(
      [&](DbConn& conn) { return quorvel::LoadPendingDeliveries(conn, after, through, limit); });
}

Result<Store::Waiting> SqliteStore::WaitingNow() {
  // The zeros are placeholders, as both are assigned before RunAndWait returns.
  Result<int64_t> last = int64_t{0};
  Result<int64_t> count = int64_t{0};
  // Both are read in one task, so no other task on this thread changes the records between
  // position and count.
  RunAndWait(*db_, [&](DbConn& conn) {
    last = LastPendingPosition(conn);
    count = CountPendingDeliveries(conn);
  });
  if (!last) return last.Err();
  if (!count) return count.Err();
  return Waiting{*last, *count};
}

void SqliteStore::Drain() {
  // An empty task: the work posted earlier is done by the time this one finishes.
  RunAndWait(*db_, [](DbConn&) {});
}

}  // namespace quorvel
