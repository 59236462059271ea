#pragma once

// The operators' consoles connected to this relay, and what they are told.
//
// Each console connection joins the desk as a ConsoleLink and leaves it
// when it ends. The switchboard tells the desk of what happens in the
// conversations: a message goes at once to the consoles that have its
// conversation open; a conversation whose list item changed (a message, a
// visitor coming or going, a take-over) is marked, and the marks are taken
// a few times a second to send each item once, however many changes came
// meanwhile, so that a busy relay costs the store one query per changed
// conversation and interval, not one per message and console.
//
// Relays joined by Redis say which sessions they have live; the desk keeps
// that (bounded) for the list's "online" of sessions live elsewhere.
//
// One mutex guards the links and the marks; sending never waits (each link
// has a bounded queue of its own).

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/uuid.hpp"
#include "server/net/fifo.hpp"

namespace quorvel {

// One console connection, as the desk sees it.
class ConsoleLink {
 public:
  virtual ~ConsoleLink() = default;
  // Queues a frame for the page; never waits. Safe from any thread.
  virtual void Send(std::string frame) = 0;
  // The conversation the page has open, if any. Safe from any thread.
  virtual std::optional<Uuid> Watching() const = 0;
  // The console session (the sign-in) the connection was opened under.
  virtual const std::string& SignIn() const = 0;
  // The sign-in is over: the connection ends. Safe from any thread.
  virtual void SignedOut() = 0;
};

class OperatorDesk {
 public:
  // Marks kept at most: a conversation marked beyond them is sent with the
  // next full list instead, which a console asks for when it reconnects.
  static constexpr size_t kMaxMarks = 4096;
  static constexpr size_t kMaxOnlineElsewhere = 1 << 17;

  // Both return how many consoles there are then.
  size_t Join(ConsoleLink* link);
  size_t Leave(ConsoleLink* link);
  bool Any() const { return count_.load(std::memory_order_relaxed) > 0; }
  size_t Count() const { return count_.load(std::memory_order_relaxed); }

  void ToAll(const std::string& frame);
  void ToWatchers(const Uuid& session, const std::string& frame);
  // Every connection of the sign-in ends.
  void SignedOut(const std::string& sign_in);

  // The conversation's list item is to be sent again.
  void Mark(const Uuid& session);
  // Up to `max` marked conversations, oldest mark first.
  std::vector<Uuid> TakeMarks(size_t max);

  void SetOnlineElsewhere(const Uuid& session, bool online);
  bool OnlineElsewhere(const Uuid& session) const;

 private:
  mutable std::mutex mu_;
  std::vector<ConsoleLink*> links_;
  std::atomic<size_t> count_ = 0;
  Fifo<Uuid> marks_;
  std::unordered_set<Uuid> marked_;
  std::unordered_set<Uuid> online_elsewhere_;
};

}  // namespace quorvel
