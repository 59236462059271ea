#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel {

// A lock that may be held across co_await: a waiting coroutine is suspended,
// never its thread. Built on a channel with room for one token: locking sends
// the token (waiting while it is taken), unlocking takes it back. Waiters are
// served in the order they came.
class AsyncMutex {
 public:
  class Guard {
   public:
    explicit Guard(AsyncMutex* mu) : mu_(mu) {}
    Guard(Guard&& other) noexcept : mu_(other.mu_) { other.mu_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (mu_) mu_->Unlock();
    }

   private:
    AsyncMutex* mu_;
  };

  explicit AsyncMutex(const boost::asio::any_io_executor& executor) : token_(executor, 1) {}

  boost::asio::awaitable<Guard> Lock() {
    co_await token_.async_send(boost::asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  void Unlock() { token_.try_receive([](auto...) {}); }

  // A token without a value: the channel then counts tokens instead of
  // keeping a buffer for them, which every connection would hold.
  boost::asio::experimental::concurrent_channel<void()> token_;
};

}  // namespace quorvel
