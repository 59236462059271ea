/*
 * Hands messages from visitors to backends through a bounded queue, with a second line of visitors
 * for whom there was no room. Both lines, the byte count and the cancelled flag are guarded by
 * mu_, and bytes_ is the sum over items_ alone, without the waiters. Push either queues at once or
 * parks a Waiter; TryTake and Drop free room and let waiters in through AdmitLocked, which signals
 * them. Takers are woken after the lock is released.
 */
#include "server/relay/backend_queue.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/net/out_queue.hpp"

namespace quorvel {

namespace asio = boost::asio;

// A visitor waiting for room: its message, and the signal that tells it what
// became of it. The outcome is written under the queue's lock before the
// signal is sent.
struct BackendQueue::Waiter {
  // The signal has room for one entry, so an outcome sent after Push unlocks but before it starts
  // to receive is kept.
  explicit Waiter(const asio::any_io_executor& executor, std::shared_ptr<Message> m)
      : message(std::move(m)), done(executor, 1) {}
  std::shared_ptr<Message> message;
  // Stands until another outcome is written, so a wait that ends without one reads as cancelled.
  Pushed outcome = Pushed::kCancelled;
  AsyncSignal done;
};

BackendQueue::BackendQueue(size_t max_items, size_t max_bytes) : max_items_(max_items), max_bytes_(max_bytes) {}

BackendQueue::~BackendQueue() = default;

size_t BackendQueue::BytesOf(const Message& message) { return message.Content.size() + message.Metadata.size(); }

// With a byte bound of 100 and 70 bytes queued, a message of 40 has no room; with the queue empty,
// one of 500 has.
bool BackendQueue::HasRoomLocked(size_t bytes) const {
  // One message larger than the byte bound still goes, alone.
  return items_.size() < max_items_ && (items_.empty() || bytes_ + bytes <= max_bytes_);
}

asio::awaitable<BackendQueue::Pushed> BackendQueue::Push(std::shared_ptr<Message> message) {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) co_return Pushed::kCancelled;
    const size_t bytes = BytesOf(*message);
    // A new message may not pass visitors already waiting, even if it is small enough to fit.
    if (waiters_.empty() && HasRoomLocked(bytes)) {
      bytes_ += bytes;
      items_.push_back(std::move(message));
    } else {
      waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, std::move(message));
      waiters_.push_back(waiter);
    }
  }
  if (!waiter) {
    takers_.WakeAll();
    co_return Pushed::kQueued;
  }
  // as_tuple hands a failed receive back as a value instead of throwing; the result is ignored,
  // since the outcome is read from the waiter under the lock.
  co_await waiter->done.async_receive(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(mu_);
  co_return waiter->outcome;
}

bool BackendQueue::TryPush(std::shared_ptr<Message> message) {
  {
    std::lock_guard lock(mu_);
    const size_t bytes = BytesOf(*message);
    if (cancelled_ || !waiters_.empty() || !HasRoomLocked(bytes)) return false;
    bytes_ += bytes;
    items_.push_back(std::move(message));
  }
  takers_.WakeAll();
  return true;
}

std::shared_ptr<Message> BackendQueue::TryTake() {
  std::shared_ptr<Message> taken;
  bool admitted = false;
  {
    std::lock_guard lock(mu_);
    if (items_.empty()) return nullptr;
    taken = std::move(items_.front());
    items_.pop_front();
    bytes_ -= BytesOf(*taken);
    // Read before AdmitLocked, which may empty the line. It says only that somebody waited, so
    // takers may be woken with nothing new to take.
    admitted = !waiters_.empty();
    AdmitLocked();
  }
  if (admitted) takers_.WakeAll();
  return taken;
}

void BackendQueue::Return(std::shared_ptr<Message> message) {
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    // Goes back to the front, even above the bound: it was queued before
    // everything behind it.
    bytes_ += BytesOf(*message);
    // The queue is rebuilt with the message first, which moves every item: the cost grows with the
    // queue's length.
    Fifo<std::shared_ptr<Message>> rest;
    rest.push_back(std::move(message));
    for (auto& item : items_) rest.push_back(std::move(item));
    items_ = std::move(rest);
  }
  takers_.WakeAll();
}

// Stops at the first waiter that does not fit, to keep the order: with 30 bytes free and waiters
// of 50 and 10, both go on waiting.
void BackendQueue::AdmitLocked() {
  while (!waiters_.empty() && HasRoomLocked(BytesOf(*waiters_.front()->message))) {
    std::shared_ptr<Waiter> waiter = std::move(waiters_.front());
    waiters_.pop_front();
    bytes_ += BytesOf(*waiter->message);
    items_.push_back(std::move(waiter->message));
    waiter->outcome = Pushed::kQueued;
    waiter->done.try_send(boost::system::error_code{});
  }
}

size_t BackendQueue::Drop(const Uuid& session) {
  size_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    dropped = DropLocked(session);
  }
  // Visitors let in meanwhile have their messages queued.
  if (dropped > 0) takers_.WakeAll();
  return dropped;
}

size_t BackendQueue::DropLocked(const Uuid& session) {
  size_t dropped = 0;
  Fifo<std::shared_ptr<Message>> kept;
  for (auto& item : items_) {
    if (item->SessionId == session) {
      bytes_ -= BytesOf(*item);
      ++dropped;
    } else {
      kept.push_back(std::move(item));
    }
  }
  items_ = std::move(kept);
  // The session's waiters must go before AdmitLocked runs, or the room just freed could let their
  // messages into the queue.
  Fifo<std::shared_ptr<Waiter>> waiting;
  for (auto& waiter : waiters_) {
    if (waiter->message->SessionId == session) {
      waiter->outcome = Pushed::kDropped;
      waiter->message.reset();
      waiter->done.try_send(boost::system::error_code{});
      ++dropped;
    } else {
      waiting.push_back(std::move(waiter));
    }
  }
  waiters_ = std::move(waiting);
  AdmitLocked();
  return dropped;
}

// Ends the waits but leaves items_ alone, so TryTake can still hand out what was queued.
void BackendQueue::Cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  for (auto& waiter : waiters_) {
    waiter->outcome = Pushed::kCancelled;
    waiter->done.try_send(boost::system::error_code{});
  }
  waiters_.clear();
}

size_t BackendQueue::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

}  // namespace quorvel
