#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "server/net/fifo.hpp"
#include "server/net/ws_protocol.hpp"

namespace quorvel {

// A wake-up call between coroutines: a channel with room for one token, so a
// signal sent while nobody waits is kept for the next wait and extra signals
// fold into one.
using AsyncSignal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// How a connection's write loop is to end once its queue is drained: with a
// close frame of this code and reason.
struct CloseRequest {
  uint16_t code = WSClose::kNormal;
  std::string reason;
};

// The outgoing texts of one connection: bounded, safe for many producers,
// drained by the connection's write loop alone, which runs while there is
// something to send and is started again by `on_ready`.
//
// Two bounds: `room` texts and `max_bytes` bytes (a text larger than that is
// still taken into an empty queue). What a connection holds for a peer that
// does not read is thereby bounded in memory, not only in frames.
//
// - Push waits for room, but only while the write loop runs. Once the write
//   loop has ended, a push that finds the queue full fails at once; one that
//   finds room is accepted and never sent.
// - Offer never waits: it takes the text if the byte bound allows, whatever
//   the count, or refuses at once. Texts that must not wait on the peer (a
//   stored reply) go this way; a refusal means the peer is not keeping up.
// - Once closed, every push fails at once, also one that was waiting; the
//   write loop still drains what was queued before, then sends the close
//   frame that was asked for, if any. Aborting drops what is queued.
class OutQueue : public std::enable_shared_from_this<OutQueue> {
 public:
  enum class Offered { kQueued, kFull, kEnded };

  // `on_ready` runs whenever a text arrives or the queue closes, on the
  // thread that did it and under the queue's lock: it must only hand the
  // news on (post to the writer's strand), never call back into the queue.
  OutQueue(size_t room, size_t max_bytes, std::function<void()> on_ready);

  // Queues a text, waiting for room while the write loop runs.
  boost::asio::awaitable<Status> Push(std::string text);
  // Queues a text if the byte bound allows, without waiting. `position`, if
  // given, gets the text's place among all the texts queued so far (the
  // first is 1), for a writer that counts what it has sent.
  Offered Offer(std::string text, uint64_t* position = nullptr);

  // Write loop side: the next text, if any.
  std::optional<std::string> TryPop();
  // Write loop side: nothing is queued and the queue is closed, so nothing
  // more will come.
  bool Drained();
  // Write loop side: the close frame to send once drained, if one was asked
  // for.
  std::optional<CloseRequest> TakeCloseRequest();
  // The write loop has ended: waiting pushes fail, and later ones fail when
  // the queue is full.
  void EndWriteLoop();

  // No more pushes: waiting and later pushes fail. With a request, the write
  // loop ends with that close frame after sending what is queued; the first
  // request made counts.
  void Close(std::optional<CloseRequest> request = std::nullopt);
  // Like Close with a request, but what is queued is dropped: the connection
  // is to end now, its memory given back.
  void Abort(CloseRequest request);

  // Bytes queued now.
  size_t QueuedBytes();
  // Whether pushes are refused from now on.
  bool Closed();

 private:
  struct Waiter;

  boost::asio::awaitable<Status> Wait(std::string* text);
  bool HasRoomLocked(size_t size) const {
    return items_.empty() || (items_.size() < room_ && bytes_ + size <= max_bytes_);
  }
  void AddLocked(std::string text);
  void AdmitWaitersLocked();
  void FailWaitersLocked(const char* why);
  void CloseLocked(std::optional<CloseRequest> request);

  std::mutex mu_;
  const size_t room_;
  const size_t max_bytes_;
  Fifo<std::string> items_;
  size_t bytes_ = 0;
  uint64_t added_ = 0;
  bool closed_ = false;
  bool write_loop_ended_ = false;
  std::optional<CloseRequest> close_request_;
  Fifo<Waiter*> waiters_;
  std::function<void()> on_ready_;
};

}  // namespace quorvel
