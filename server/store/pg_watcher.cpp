/*
 * Runs one thread that sleeps in poll on a stop eventfd and a PostgreSQL socket, and wakes for a
 * notification, the tick or the end. Notifications and ticks lead to on_waiting_; a tick first
 * runs KeepClaims, which carries the ledger's open work to the database. An error on the
 * connection has one answer: drop it and let the next round open another.
 */
#include "server/store/pg_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "server/store/pg_conn.hpp"
#include "server/store/pg_rows.hpp"

namespace quorvel {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr milliseconds kTick{1000};
constexpr milliseconds kFirstRetry{100};
// While the connection is down, the waits run 100, 200, 400, 800, 1600 and then 2000 ms.
constexpr milliseconds kLastRetry{2000};

}  // namespace

// thread_ is the last member declared, so the others are ready before Loop starts.
PgWatcher::PgWatcher(std::string url, std::shared_ptr<ClaimLedger> ledger, std::function<void()> on_waiting,
                     std::function<bool()> holding)
    : url_(std::move(url)),
      ledger_(std::move(ledger)),
      on_waiting_(std::move(on_waiting)),
      holding_(std::move(holding)),
      stop_fd_(::eventfd(0, EFD_CLOEXEC)),
      thread_([this] { Loop(); }) {}

PgWatcher::~PgWatcher() {
  const uint64_t one = 1;
  // Loop does not read the eventfd, so it stays readable, and a stop written during a statement is
  // seen at the next poll.
  [[maybe_unused]] ssize_t written = ::write(stop_fd_, &one, sizeof one);
  thread_.join();
  ::close(stop_fd_);
}

void PgWatcher::Loop() {
  std::unique_ptr<PgConn> conn;
  milliseconds retry = kFirstRetry;
  auto next_tick = steady_clock::now();
  for (;;) {
    if (!conn) {
      Result<std::unique_ptr<PgConn>> opened = PgConn::Open(url_);
      if (opened && (*opened)->Exec(std::string("LISTEN ") + kPendingChannel, {})) {
        conn = std::move(*opened);
        retry = kFirstRetry;
        listening_ = true;
        // Whatever was notified while it was away.
        on_waiting_();
      }
    }
    const auto now = steady_clock::now();
    milliseconds wait = conn ? std::chrono::duration_cast<milliseconds>(std::max(next_tick - now, {})) : retry;
    if (!conn) retry = std::min(retry * 2, kLastRetry);
    // poll skips a negative descriptor, so without a connection this is a sleep that a stop still
    // ends.
    pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {conn ? conn->Socket() : -1, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(wait.count())) < 0) continue;
    if (fds[0].revents != 0) return;
    if (conn && fds[1].revents != 0) {
      Result<int> notes = conn->TakeNotifications();
      if (!notes) {
        conn.reset();
        listening_ = false;
        continue;
      }
      if (*notes > 0) on_waiting_();
    }
    if (conn && steady_clock::now() >= next_tick) {
      // Counted from now, so a late tick is not followed by a burst.
      next_tick = steady_clock::now() + kTick;
      if (!KeepClaims(*conn)) {
        conn.reset();
        listening_ = false;
        continue;
      }
      on_waiting_();
    }
  }
}

bool PgWatcher::KeepClaims(PgConn& conn) {
  // Delivered: removed whether or not the relay has backends now.
  if (std::vector<std::string> removals = ledger_->ToRemove(); !removals.empty()) {
    if (PgRemovePendingDeliveries(conn, removals)) return false;
    // The ledger hears of it only after the statement succeeded, so a failed removal is tried
    // again later.
    ledger_->Removed(removals);
  }
  if (std::optional<ClaimLedger::Settlement> due = ledger_->Unsettled()) {
    if (PgReleaseClaims(conn, due->release, due->keep_name, due->keep)) return false;
    ledger_->Settled(*due);
  }
  // Without backends nothing is renewed, and the connection still counts as good.
  return !holding_() || !PgRenewClaims(conn, ledger_->Names());
}

}  // namespace quorvel
