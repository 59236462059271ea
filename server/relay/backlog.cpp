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

Backlog::Taken Backlog::TryTake() {
  std::lock_guard lock(mu_);
  if (!loaded_.empty()) {
    std::shared_ptr<Message> next = std::move(loaded_.front());
    loaded_.pop_front();
    if (loaded_.size() < kPage / 2 && after_ < through_) LoadLocked();
    return next;
  }
  if (after_ >= through_) return Done{};
  LoadLocked();
  return Wait{};
}

void Backlog::Return(std::shared_ptr<Message> message) {
  std::lock_guard lock(mu_);
  loaded_.push_front(std::move(message));
}

void Backlog::LoadLocked() {
  if (loading_) return;
  loading_ = true;
  // Posted: spawned on a thread of its own loop, the load would start at
  // once, on this thread, while it holds mu_.
  boost::asio::post(executor_, [this] { Load(); });
}

void Backlog::Load() {
  boost::asio::co_spawn(
      executor_,
      [this]() -> boost::asio::awaitable<void> {
        int64_t after = 0, through = 0;
        {
          std::lock_guard lock(mu_);
          after = after_;
          through = through_;
        }
        Result<std::vector<PendingDelivery>> page = co_await db_->LoadPendingDeliveries(after, through, kPage);
        {
          std::lock_guard lock(mu_);
          loading_ = false;
          if (!page) {
            // The rows stay in the table, for the next start.
            logger_.Error("backlog not loaded", "error", page.Err());
            after_ = through_;
          } else if (page->empty()) {
            after_ = through_;
          } else {
            for (PendingDelivery& pending : *page) {
              Result<Message> message = MessageOf(std::move(pending.Row));
              after_ = pending.Position;
              if (!message) {
                logger_.Error("backlog message skipped", "error", message.Err());
                continue;
              }
              loaded_.push_back(std::make_shared<Message>(std::move(*message)));
            }
          }
        }
        wake_();
      },
      boost::asio::detached);
}

}  // namespace quorvel
