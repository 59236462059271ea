/*
 * Passes texts from their senders to a connection's writer, first in, first out, under one mutex.
 * Push suspends its coroutine while there is no room, and Offer answers at once; TryPop frees room
 * and admits waiting pushes. After Close the queued texts can still be popped until Drained holds,
 * whereas Abort drops them. EndWriteLoop fails the pushes that would otherwise wait for a writer
 * that is gone.
 */
#include "server/net/out_queue.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel {

namespace asio = boost::asio;

namespace {
constexpr const char* kClosed = "outgoing queue closed: the connection has ended";
constexpr const char* kEnded = "outgoing queue full and the connection's writer has ended";
}  // namespace

// A push waiting for room. It lives in the waiting coroutine's frame; the
// queue completes it under its lock.
struct OutQueue::Waiter {
  // Points into the frame of Push, which stays alive because it awaits Wait.
  std::string* text;
  std::optional<Error> failure;
  AsyncSignal wake;
};

OutQueue::OutQueue(size_t room, size_t max_bytes, std::function<void()> on_ready)
    : room_(room), max_bytes_(max_bytes), on_ready_(std::move(on_ready)) {}

// Needs mu_ held, and on_ready_ runs under that lock too.
void OutQueue::AddLocked(std::string text) {
  bytes_ += text.size();
  ++added_;
  items_.push_back(std::move(text));
  if (on_ready_) on_ready_();
}

asio::awaitable<Status> OutQueue::Push(std::string text) {
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return Error(kClosed);
    // A new push does not overtake those already waiting, even when its own text would fit.
    if (waiters_.empty() && HasRoomLocked(text.size())) {
      AddLocked(std::move(text));
      co_return std::nullopt;
    }
    if (write_loop_ended_) co_return Error(kEnded);
  }
  co_return co_await Wait(&text);
}

OutQueue::Offered OutQueue::Offer(std::string text, uint64_t* position) {
  std::lock_guard lock(mu_);
  if (closed_) return Offered::kEnded;
  // An empty queue takes a text of any size. With max_bytes_ 100 and 80 bytes queued, 20 more fit
  // and 21 do not.
  if (!items_.empty() && bytes_ + text.size() > max_bytes_) return Offered::kFull;
  // Room is for texts that may wait; an offered text only counts its bytes.
  AddLocked(std::move(text));
  if (position != nullptr) *position = added_;
  return Offered::kQueued;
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
    // Room freed between Push's check and this lock must be used now, as no later pop might come
    // to admit the waiter. A signal sent before the receive below starts is held in the one slot
    // of wake.
    AdmitWaitersLocked();
  }
  // Completed by AdmitWaitersLocked or FailWaitersLocked; the waiter is off
  // the list by the time the signal arrives.
  co_await waiter.wake.async_receive(asio::use_awaitable);
  if (waiter.failure) co_return *waiter.failure;
  co_return std::nullopt;
}

void OutQueue::AdmitWaitersLocked() {
  // Stops at the first text that does not fit, so a smaller one behind it waits its turn.
  while (!waiters_.empty() && !closed_ && !write_loop_ended_ && HasRoomLocked(waiters_.front()->text->size())) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    AddLocked(std::move(*w->text));
    // Last use of w: once signalled, the waiter's frame may go away.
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
  bytes_ -= text.size();
  AdmitWaitersLocked();
  return text;
}

bool OutQueue::Drained() {
  std::lock_guard lock(mu_);
  return closed_ && items_.empty();
}

std::optional<CloseRequest> OutQueue::TakeCloseRequest() {
  std::lock_guard lock(mu_);
  return std::exchange(close_request_, std::nullopt);
}

void OutQueue::EndWriteLoop() {
  std::lock_guard lock(mu_);
  write_loop_ended_ = true;
  FailWaitersLocked(kEnded);
}

void OutQueue::CloseLocked(std::optional<CloseRequest> request) {
  // The first close decides the request; one that comes with a later close is ignored.
  if (request && !closed_ && !close_request_) close_request_ = std::move(request);
  closed_ = true;
  FailWaitersLocked(kClosed);
  // Called even with nothing queued, so that the closed state can be noticed.
  if (on_ready_) on_ready_();
}

void OutQueue::Close(std::optional<CloseRequest> request) {
  std::lock_guard lock(mu_);
  CloseLocked(std::move(request));
}

void OutQueue::Abort(CloseRequest request) {
  std::lock_guard lock(mu_);
  CloseLocked(std::move(request));
  items_ = Fifo<std::string>();
  bytes_ = 0;
}

bool OutQueue::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t OutQueue::QueuedBytes() {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace quorvel
