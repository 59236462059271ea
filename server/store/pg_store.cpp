/*
 * Answers the store's calls by running the Pg functions on a pool of connections, so that a
 * coroutine is suspended while its statement runs. Claims on waiting messages take a longer path:
 * the ledger issues a ticket, the statement writes the ticket's name into the rows, and the ledger
 * is told the outcome. The ledger is shared with the watcher and with removal tasks still queued.
 * At shutdown ReleaseClaims stops the watcher, waits for the pool, and settles what the ledger
 * still holds; like WaitingNow, it blocks its caller.
 */
#include "server/store/pg_store.hpp"

#include <future>

#include "server/store/pg_pool_run.hpp"
#include "server/store/pg_rows.hpp"

namespace quorvel {

namespace {

// Passed as claimed_by for a message this relay does not claim. Its static lifetime lets a pool
// thread use it by reference.
const std::string kNobody;

// Runs `fn` on a pool thread and waits for it: for start-up and shutdown,
// never for a channel.
template <class F>
void RunAndWait(PgPool& pool, F fn) {
  // The job holds only a pointer to `fn`, which lives in the caller's frame; the wait below keeps
  // that frame alive until the job is done. Called on a pool thread, this could block the very
  // thread that has to run the job.
  struct Job : PgPool::Task {
    F* fn;
    std::promise<void> done;
    void Run(PgConn& conn) override { (*fn)(conn); }
    void Finish() override { done.set_value(); }
  };
  auto job = std::make_unique<Job>();
  job->fn = &fn;
  // Taken before Post, because the job is moved into the pool and `job` is null afterwards.
  std::future<void> done = job->done.get_future();
  pool.Post(std::move(job));
  done.wait();
}

// Runs `statement` (one that may run twice, returning Status) and, when it
// failed on a connection the server had dropped (unnoticed until used, as
// after a restart), once more on a new one.
template <class F>
Status OnceMore(PgConn& conn, F statement) {
  Status failed = statement();
  // A Status that holds something is an error, so three cases end here: success, an error on a
  // connection that still works, and a reconnect that failed. In the last case the caller gets the
  // statement's error, not the reconnect's.
  if (!failed || conn.Healthy() || conn.Reconnect()) return failed;
  return statement();
}

}  // namespace

Result<std::shared_ptr<PgStore>> PgStore::Open(const std::string& url, size_t connections) {
  Result<std::shared_ptr<PgPool>> pool = PgPool::Connect(url, connections);
  if (!pool) return pool.Err();
  return std::make_shared<PgStore>(std::move(*pool), url);
}

PgStore::PgStore(std::shared_ptr<PgPool> pool, std::string url)
    : pool_(std::move(pool)), url_(std::move(url)), ledger_(std::make_shared<ClaimLedger>()) {}

PgStore::~PgStore() {
  // The watcher calls into the relay; it stops first.
  watcher_.reset();
}

// The ticket comes before the statement because its name is what gets written as the claim;
// afterwards it is closed by Failed, or by Claimed with the ids that came back. With a limit of 10
// and three messages free, Claimed gets three ids; with none free it gets an empty list, which
// still counts as success.
boost::asio::awaitable<Result<std::vector<PendingDelivery>>> PgStore::ClaimWaiting(size_t limit) {
  const ClaimLedger::Ticket ticket = ledger_->Begin();
  Result<std::vector<PendingDelivery>> claimed = co_await pool_->Run(
      [&ticket, &limit](PgConn& conn) { return PgClaimPendingDeliveries(conn, ticket.name, limit); });
  if (!claimed) {
    ledger_->Failed(ticket);
    co_return claimed;
  }
  std::vector<std::string> ids;
  ids.reserve(claimed->size());
  for (const PendingDelivery& p : *claimed) ids.push_back(p.Row.Id);
  ledger_->Claimed(ticket, ids);
  co_return claimed;
}

// What the two callbacks capture must stay alive until watcher_ is reset. A second call builds the
// new watcher before the old one is destroyed.
void PgStore::WatchWaiting(std::function<void()> on_waiting, std::function<bool()> holding) {
  watcher_ = std::make_unique<PgWatcher>(url_, ledger_, std::move(on_waiting), std::move(holding));
}

void PgStore::ReleaseClaims() {
  watcher_.reset();
  // The removals on their way first: a delivered message stays claimed
  // (its claim runs out) rather than going to another relay.
  pool_->WaitIdle();
  // Removals still owed are tried before Final() is asked, so that those which succeed are already
  // out of the ledger when it decides what to release and what to keep.
  RunAndWait(*pool_, [this](PgConn& conn) {
    if (std::vector<std::string> removals = ledger_->ToRemove(); !removals.empty()) {
      if (!OnceMore(conn, [&] { return PgRemovePendingDeliveries(conn, removals); })) ledger_->Removed(removals);
    }
    const ClaimLedger::Settlement last = ledger_->Final();
    // The result is dropped: claims that could not be released run out with their lease,
    // kClaimLeaseSeconds (10) at the latest after the last renewal.
    OnceMore(conn, [&] { return PgReleaseClaims(conn, last.release, last.keep_name, last.keep); });
  });
}

// Here and below the lambdas use the arguments by reference while the coroutine is suspended, so a
// caller must keep what it passes by reference alive until the awaitable has finished.
boost::asio::awaitable<Status> PgStore::CreateSession(const SessionRow& row) {
  co_return co_await pool_->Run([&row](PgConn& conn) { return PgInsertSession(conn, row); });
}

boost::asio::awaitable<Result<std::optional<SessionRow>>> PgStore::FindSession(const std::string& id) {
  co_return co_await pool_->Run([&id](PgConn& conn) { return PgFindSession(conn, id); });
}

// Only kHere claims the message and so needs a ticket; kAnyRelay leaves a pending delivery open to
// the relays, and otherwise none is made. An empty optional means the message was written. With a
// stored seq_in_max of 7, message 7 is not written and 7 comes back, while message 8 is written.
boost::asio::awaitable<Result<std::optional<uint64_t>>> PgStore::StoreVisitorMessage(const MessageRow& row,
                                                                                     Handing handing) {
  if (handing != Handing::kHere) {
    const bool waiting = handing == Handing::kAnyRelay;
    co_return co_await pool_->Run(
        [&row, waiting](PgConn& conn) { return PgStoreVisitorMessage(conn, row, kNobody, waiting); });
  }
  const ClaimLedger::Ticket ticket = ledger_->Begin(row.Id);
  Result<std::optional<uint64_t>> stored =
      co_await pool_->Run([&row, &ticket](PgConn& conn) { return PgStoreVisitorMessage(conn, row, ticket.name); });
  if (!stored) {
    ledger_->Failed(ticket);
  } else {
    // Stored before: nothing was written, nor claimed.
    ledger_->Claimed(ticket, {}, !stored->has_value());
  }
  co_return stored;
}

boost::asio::awaitable<Result<std::optional<uint64_t>>> PgStore::StoreReply(const MessageRow& row) {
  co_return co_await pool_->Run([&row](PgConn& conn) { return PgStoreReply(conn, row); });
}

boost::asio::awaitable<Result<std::vector<HistoryRow>>> PgStore::LoadRecentMessages(const std::string& session_id,
                                                                                    size_t inline_limit) {
  co_return co_await pool_->Run(
      [&session_id, &inline_limit](PgConn& conn) { return PgLoadHistory(conn, session_id, inline_limit); });
}

boost::asio::awaitable<Result<std::optional<std::string>>> PgStore::LoadMessageContent(const std::string& id) {
  co_return co_await pool_->Run([&id](PgConn& conn) { return PgLoadMessageContent(conn, id); });
}

boost::asio::awaitable<Result<std::optional<MessageRow>>> PgStore::FindMessage(const std::string& id) {
  co_return co_await pool_->Run([&id](PgConn& conn) { return PgFindMessage(conn, id); });
}

boost::asio::awaitable<Result<int64_t>> PgStore::DeleteSession(const std::string& id) {
  co_return co_await pool_->Run([&id](PgConn& conn) { return PgDeleteSession(conn, id); });
}

boost::asio::awaitable<Result<SweepStep>> PgStore::SweepExpired(std::chrono::system_clock::time_point cutoff,
                                                                const std::string& after, size_t limit) {
  co_return co_await pool_->Run(
      [&](PgConn& conn) { return PgSweepExpiredSessions(conn, cutoff, after, limit); });
}

boost::asio::awaitable<Result<std::vector<ConversationRow>>> PgStore::ListConversations(size_t limit) {
  co_return co_await pool_->Run([limit](PgConn& conn) { return PgListConversations(conn, limit); });
}

boost::asio::awaitable<Result<std::optional<ConversationRow>>> PgStore::FindConversation(
    const std::string& session_id) {
  co_return co_await pool_->Run([&session_id](PgConn& conn) { return PgFindConversation(conn, session_id); });
}

boost::asio::awaitable<Result<std::vector<MessageRow>>> PgStore::LoadMessagesBefore(const std::string& session_id,
                                                                                    const std::string& before,
                                                                                    size_t limit) {
  co_return co_await pool_->Run(
      [&](PgConn& conn) { return PgLoadMessagesBefore(conn, session_id, before, limit); });
}

boost::asio::awaitable<Result<std::vector<std::pair<std::string, std::string>>>> PgStore::LoadHolders() {
  co_return co_await pool_->Run([](PgConn& conn) { return PgLoadHolders(conn); });
}

boost::asio::awaitable<Result<bool>> PgStore::SetHolder(const std::string& session_id, const std::string& holder) {
  co_return co_await pool_->Run([&](PgConn& conn) { return PgSetHolder(conn, session_id, holder); });
}

boost::asio::awaitable<Status> PgStore::Probe() {
  co_return co_await pool_->Run([](PgConn& conn) -> Status {
    // A standby answers but refuses writes.
    Result<PgResult> primary = conn.Exec("SELECT NOT pg_is_in_recovery()", {});
    if (!primary) return primary.Err();
    // PostgreSQL gives booleans in text as "t" or "f". On a standby pg_is_in_recovery() is true,
    // so the NOT yields "f" and the probe fails although the query succeeded.
    if (primary->Text(0, 0) != "t") return Error("postgresql: the server is read-only");
    return std::nullopt;
  });
}

void PgStore::MarkDelivered(std::string message_id) {
  // A removal that fails stays in the ledger, and the watcher tries it again.
  struct Forget : PgPool::Task {
    // Shared ownership, so that a task still queued does not depend on the store for its ledger.
    std::shared_ptr<ClaimLedger> ledger;
    std::vector<std::string> ids;
    void Run(PgConn& conn) override {
      if (PgRemovePendingDeliveries(conn, ids)) {
        ledger->RemoveFailed(ids.front());
      } else {
        ledger->Removed(ids);
      }
    }
    void Finish() override {}
  };
  // Noted before the task is posted: a pool thread may run it at once, and its Removed or
  // RemoveFailed must come after Delivered. The id is also moved away further down.
  ledger_->Delivered(message_id);
  auto task = std::make_unique<Forget>();
  task->ledger = ledger_;
  task->ids.push_back(std::move(message_id));
  pool_->Post(std::move(task));
}

boost::asio::awaitable<Result<std::vector<PendingDelivery>>> PgStore::LoadPendingDeliveries(int64_t after,
                                                                                            int64_t through,
                                                                                            size_t limit) {
  co_return co_await pool_->Run(
      [&](PgConn& conn) { return PgLoadPendingDeliveries(conn, after, through, limit); });
}

// The two statements do not share a snapshot: if the last position is read as 40 and message 41
// arrives before the count, the count includes a message beyond that position. Both run even when
// the first fails, and the first one's error is then returned.
Result<Store::Waiting> PgStore::WaitingNow() {
  Result<int64_t> last = int64_t{0};
  Result<int64_t> count = int64_t{0};
  RunAndWait(*pool_, [&](PgConn& conn) {
    last = PgLastPendingPosition(conn);
    count = PgCountPendingDeliveries(conn);
  });
  if (!last) return last.Err();
  if (!count) return count.Err();
  return Waiting{*last, *count};
}

void PgStore::Drain() { pool_->WaitIdle(); }

}  // namespace quorvel
