#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "core/message.hpp"
#include "core/uuid.hpp"
#include "server/net/fifo.hpp"
#include "server/net/wake_list.hpp"

namespace quorvel {

// Stored visitor messages on their way to a backend, shared by every
// backend connection of the relay: each message is taken by one of them.
//
// The queue is bounded in messages and in bytes. A visitor whose message
// finds it full waits for room, in the order visitors came, holding no lock
// and no transaction: its message is stored already, so a wait that a
// shutdown ends loses nothing (it waits in the database for the next start).
// Backends never wait on the queue itself: each waits on its own signal,
// which the queue pokes when a message comes.
//
// A deleted conversation's messages are taken out, waiting visitors' ones
// included: nothing of it reaches a backend afterwards.
class BackendQueue {
 public:
  // What became of a message offered to Push.
  enum class Pushed : uint8_t { kQueued, kDropped, kCancelled };

  BackendQueue(size_t max_items, size_t max_bytes);
  ~BackendQueue();
  BackendQueue(const BackendQueue&) = delete;
  BackendQueue& operator=(const BackendQueue&) = delete;

  // Queues `message`, waiting for room while the queue is full. kDropped:
  // its conversation was deleted meanwhile; kCancelled: the relay is
  // shutting down.
  boost::asio::awaitable<Pushed> Push(std::shared_ptr<Message> message);
  // Queues `message` if there is room now; false (nothing queued) otherwise.
  bool TryPush(std::shared_ptr<Message> message);
  // The oldest message, or null when none waits.
  std::shared_ptr<Message> TryTake();
  // A message taken and not written goes back to the front.
  void Return(std::shared_ptr<Message> message);
  // Takes out every message of `session`, queued or waiting for room; how
  // many.
  size_t Drop(const Uuid& session);
  // Shutting down: visitors waiting for room stop waiting, and nothing more
  // is queued.
  void Cancel();

  // The backends' signals, poked whenever a message is queued.
  WakeList& Takers() { return takers_; }
  size_t Size() const;

 private:
  struct Waiter;
  // Moves waiting messages in while there is room; mu_ held.
  void AdmitLocked();
  bool HasRoomLocked(size_t bytes) const;
  size_t DropLocked(const Uuid& session);
  static size_t BytesOf(const Message& message);

  const size_t max_items_;
  const size_t max_bytes_;
  mutable std::mutex mu_;
  Fifo<std::shared_ptr<Message>> items_;
  size_t bytes_ = 0;
  Fifo<std::shared_ptr<Waiter>> waiters_;
  bool cancelled_ = false;
  WakeList takers_;
};

}  // namespace quorvel
