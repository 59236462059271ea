#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "server/net/fifo.hpp"

namespace quorvel {

// A wake-up call between coroutines: a channel with room for one token, so a
// signal sent while nobody waits is kept for the next wait and extra signals
// fold into one.
using AsyncSignal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The outgoing texts of one visitor connection: bounded, safe for many
// producers, drained by the connection's write loop alone.
//
// - A push waits for room only while the write loop runs. Once the write loop
//   has ended, a push that finds the queue full fails at once; one that finds
//   room is accepted and never sent.
// - Once closed, every push fails at once, also one that was waiting; the
//   write loop still drains what was queued before.
// - A reservation takes room like a push but leaves the text for later, so a
//   reply can wait for room before its transaction and be queued only once
//   it is stored.
class OutQueue : public std::enable_shared_from_this<OutQueue> {
 public:
  // Room held by Reserve until it is filled or dropped.
  class Slot {
   public:
    Slot() = default;
    explicit Slot(std::shared_ptr<OutQueue> queue) : queue_(std::move(queue)) {}
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&& other) noexcept;
    ~Slot();

    // Queues the text in the reserved room.
    void Fill(std::string text);

   private:
    std::shared_ptr<OutQueue> queue_;
  };

  OutQueue(boost::asio::any_io_executor executor, size_t capacity);

  // Queues a text, waiting for room while the write loop runs.
  boost::asio::awaitable<Status> Push(std::string text);

  // Takes room for one text, waiting as Push would.
  boost::asio::awaitable<Result<Slot>> Reserve();

  // Write loop side: the next text, if any.
  std::optional<std::string> TryPop();

  // Write loop side: nothing is queued or reserved and the queue is closed,
  // so nothing more will come.
  bool Drained();

  // Write loop side: signalled whenever a text arrives, room is released or
  // the queue closes; wait on it when TryPop finds nothing.
  AsyncSignal& Ready() { return ready_; }

  // The write loop has ended: waiting pushes fail, and later ones fail when
  // the queue is full.
  void EndWriteLoop();

  // No more pushes: waiting and later pushes fail.
  void Close();


 private:
  struct Waiter;

  boost::asio::awaitable<Status> Wait(std::string* text);
  bool HasRoomLocked() const { return items_.size() + reserved_ < capacity_; }
  void AdmitWaitersLocked();
  void FailWaitersLocked(const char* why);
  void Release(std::optional<std::string> text);

  std::mutex mu_;
  const size_t capacity_;
  Fifo<std::string> items_;
  size_t reserved_ = 0;
  bool closed_ = false;
  bool write_loop_ended_ = false;
  Fifo<Waiter*> waiters_;
  AsyncSignal ready_;
};

}  // namespace quorvel
