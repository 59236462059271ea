#include "server/net/out_queue.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel {

namespace asio = boost::asio;

namespace {
constexpr const char* kClosed = "outgoing queue closed: the connection has ended";
constexpr const char* kEnded = "outgoing queue full and the connection's writer has ended";
}  // namespace

// A push or reservation waiting for room. It lives in the waiting
// coroutine's frame; the queue completes it under its lock.
struct OutQueue::Waiter {
  std::string* text;  // null for a reservation
  std::optional<Error> failure;
  AsyncSignal wake;
};

OutQueue::OutQueue(asio::any_io_executor executor, size_t capacity)
    : capacity_(capacity), ready_(std::move(executor), 1) {}

OutQueue::Slot& OutQueue::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    if (queue_) queue_->Release(std::nullopt);
    queue_ = std::move(other.queue_);
  }
  return *this;
}

OutQueue::Slot::~Slot() {
  if (queue_) queue_->Release(std::nullopt);
}

void OutQueue::Slot::Fill(std::string text) {
  if (!queue_) return;
  std::shared_ptr<OutQueue> queue = std::move(queue_);
  queue->Release(std::move(text));
}

void OutQueue::Release(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  --reserved_;
  // Room reserved before the writer ended is filled even after a close: the
  // writer drains until nothing is queued or reserved.
  if (text && !write_loop_ended_) items_.push_back(std::move(*text));
  AdmitWaitersLocked();
  ready_.try_send(boost::system::error_code{});
}

asio::awaitable<Status> OutQueue::Push(std::string text) {
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return Error(kClosed);
    if (HasRoomLocked() && waiters_.empty()) {
      items_.push_back(std::move(text));
      ready_.try_send(boost::system::error_code{});
      co_return std::nullopt;
    }
    if (write_loop_ended_) co_return Error(kEnded);
  }
  co_return co_await Wait(&text);
}

asio::awaitable<Result<OutQueue::Slot>> OutQueue::Reserve() {
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return Error(kClosed);
    if (write_loop_ended_) co_return Error(kEnded);
    if (HasRoomLocked() && waiters_.empty()) {
      ++reserved_;
      co_return Slot(shared_from_this());
    }
  }
  if (Status err = co_await Wait(nullptr)) co_return *err;
  co_return Slot(shared_from_this());
}

asio::awaitable<Status> OutQueue::Wait(std::string* text) {
  // The executor is fetched first: g++ 12 mishandles a co_await inside an
  // aggregate initialiser.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  Waiter waiter{text, std::nullopt, AsyncSignal(executor, 1)};
  {
    std::lock_guard lock(mu_);
    // The state may have changed since the caller looked.
    if (closed_) co_return Error(kClosed);
    if (write_loop_ended_) co_return Error(kEnded);
    waiters_.push_back(&waiter);
    AdmitWaitersLocked();
  }
  // Completed by AdmitWaitersLocked or FailWaitersLocked; the waiter is off
  // the list by the time the signal arrives.
  co_await waiter.wake.async_receive(asio::use_awaitable);
  if (waiter.failure) co_return *waiter.failure;
  co_return std::nullopt;
}

void OutQueue::AdmitWaitersLocked() {
  while (!waiters_.empty() && HasRoomLocked() && !closed_ && !write_loop_ended_) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    if (w->text) {
      items_.push_back(std::move(*w->text));
      ready_.try_send(boost::system::error_code{});
    } else {
      ++reserved_;
    }
    w->wake.try_send(boost::system::error_code{});
  }
}

void OutQueue::FailWaitersLocked(const char* why) {
  for (Waiter* w : waiters_) {
    w->failure = Error(why);
    w->wake.try_send(boost::system::error_code{});
  }
  waiters_.clear();
}

std::optional<std::string> OutQueue::TryPop() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  std::string text = std::move(items_.front());
  items_.pop_front();
  AdmitWaitersLocked();
  return text;
}

bool OutQueue::Drained() {
  std::lock_guard lock(mu_);
  return closed_ && items_.empty() && reserved_ == 0;
}

void OutQueue::EndWriteLoop() {
  std::lock_guard lock(mu_);
  write_loop_ended_ = true;
  FailWaitersLocked(kEnded);
}

void OutQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  FailWaitersLocked(kClosed);
  ready_.try_send(boost::system::error_code{});
}

}  // namespace quorvel
