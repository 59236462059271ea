/*
 * Feeds stored messages to backends from pages read out of the database. TryTake hands out loaded_
 * from the front and asks for a page when needed; Load fetches it in a coroutine without holding
 * mu_, appends it under the lock and then calls wake_, so that backends ask again. In the plain
 * form after_ moves up to through_ and the backlog ends; in the shared form poked_ decides whether
 * another page is claimed. One of the Start methods must run before anything is taken.
 */
#include "server/relay/backlog.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

namespace quorvel {

namespace {
constexpr size_t kPage = 64;
}  // namespace

void Backlog::Start(std::shared_ptr<Store> db, boost::asio::any_io_executor executor, int64_t through,
                    std::function<void()> wake, Logger logger) {
  std::lock_guard lock(mu_);
  db_ = std::move(db);
  executor_ = std::move(executor);
  wake_ = std::move(wake);
  logger_ = std::move(logger);
  through_ = through;
}

void Backlog::StartShared(std::shared_ptr<Store> db, boost::asio::any_io_executor executor,
                          std::function<void()> wake, Logger logger, Gauge* waiting) {
  Start(std::move(db), std::move(executor), 0, std::move(wake), std::move(logger));
  // Locked only now, because Start takes the same mutex and it is not recursive.
  std::lock_guard lock(mu_);
  shared_ = true;
  // Counts as a first poke, so the first TryTake claims a page without waiting for a notification.
  poked_ = true;
  waiting_ = waiting;
}

void Backlog::Poke() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (!shared_) return;
    poked_ = true;
    // Copied so that it can be called without mu_: what it wakes may call TryTake, which locks it.
    wake = wake_;
  }
  wake();
}

Backlog::Taken Backlog::TryTake() {
  std::lock_guard lock(mu_);
  if (shared_) {
    if (!loaded_.empty()) {
      std::shared_ptr<Message> next = std::move(loaded_.front());
      loaded_.pop_front();
      return next;
    }
    // Live messages meanwhile: a page that arrives wakes the loop.
    if (poked_ && !loading_) {
      // Cleared before the load begins, so a poke that comes during the load stays set and leads
      // to another claim.
      poked_ = false;
      LoadLocked();
    }
    return Done{};
  }
  if (!loaded_.empty()) {
    std::shared_ptr<Message> next = std::move(loaded_.front());
    loaded_.pop_front();
    // Fetches ahead once fewer than 32 messages are left, so that backends seldom have to wait for
    // a page.
    if (loaded_.size() < kPage / 2 && after_ < through_) LoadLocked();
    return next;
  }
  // after_ changes only when a page has arrived, so while the last page is on its way the answer
  // is Wait, not Done.
  if (after_ >= through_) return Done{};
  LoadLocked();
  return Wait{};
}

void Backlog::Return(std::shared_ptr<Message> message) {
  std::lock_guard lock(mu_);
  loaded_.push_front(std::move(message));
}

size_t Backlog::Drop(const Uuid& session) {
  std::lock_guard lock(mu_);
  return std::erase_if(loaded_, [&](const std::shared_ptr<Message>& m) { return m->SessionId == session; });
}

void Backlog::LoadLocked() {
  if (loading_) return;
  loading_ = true;
  // Posted: spawned on a thread of its own loop, the load would start at
  // once, on this thread, while it holds mu_.
  boost::asio::post(executor_, [this] { Load(); });
}

// The coroutine keeps a bare `this`, so the Backlog must outlive any load under way.
void Backlog::Load() {
  boost::asio::co_spawn(
      executor_,
      [this]() -> boost::asio::awaitable<void> {
        int64_t after = 0, through = 0;
        bool shared = false;
        {
          // The bounds are copied out because the lock must not be held across the database call.
          std::lock_guard lock(mu_);
          after = after_;
          through = through_;
          shared = shared_;
        }
        Result<std::vector<PendingDelivery>> page = std::vector<PendingDelivery>();
        if (shared) {
          page = co_await db_->ClaimWaiting(kPage);
        } else {
          page = co_await db_->LoadPendingDeliveries(after, through, kPage);
        }
        {
          std::lock_guard lock(mu_);
          // Cleared however the load ended, and before the wake-up, so that the next TryTake can
          // start another.
          loading_ = false;
          if (shared) {
            if (!page) {
              logger_.Error("waiting messages not claimed", "error", page.Err());
            } else {
              // A full page: there may be more.
              if (page->size() == kPage) poked_ = true;
              if (waiting_ != nullptr) waiting_->Add(static_cast<int64_t>(page->size()));
              for (PendingDelivery& pending : *page) {
                Result<Message> message = MessageOf(std::move(pending.Row));
                if (!message) {
                  logger_.Error("backlog message skipped", "error", message.Err());
                  continue;
                }
                loaded_.push_back(std::make_shared<Message>(std::move(*message)));
              }
            }
          } else if (!page) {
            // The rows stay in the table, for the next start.
            logger_.Error("backlog not loaded", "error", page.Err());
            // Ends the backlog for this run: TryTake then answers Done and backends go on to live
            // messages instead of waiting.
            after_ = through_;
          } else if (page->empty()) {
            after_ = through_;
          } else {
            for (PendingDelivery& pending : *page) {
              Result<Message> message = MessageOf(std::move(pending.Row));
              // Moved on before the row is checked, so a row that cannot be read is not loaded
              // again. After a page whose last position is 104, the next load asks for what
              // follows 104.
              after_ = pending.Position;
              if (!message) {
                logger_.Error("backlog message skipped", "error", message.Err());
                continue;
              }
              loaded_.push_back(std::make_shared<Message>(std::move(*message)));
            }
          }
        }
        // Called outside the lock and after a failure too; otherwise a backend that was told to
        // wait would not ask again.
        wake_();
      },
      boost::asio::detached);
}

}  // namespace quorvel
