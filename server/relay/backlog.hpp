#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "core/message.hpp"
#include "log/logger.hpp"
#include "log/metric.hpp"
#include "server/store/store.hpp"

namespace quorvel {

// The visitor messages that were stored but not yet written to a backend
// when the relay started: what an earlier run left waiting, because no
// backend was connected or the run ended first. Backends take these before
// new ones, oldest first; they come from the database a page at a time, so
// a long backlog costs no more memory than a page.
//
// Messages stored after the start go the live way (the backends' queue) and are not
// part of the backlog, though they wait in the same table until written.
//
// On a store that several relays share, the backlog is instead what this
// relay claims of the messages waiting for any backend (stored by a relay
// without one, or claimed by a relay that died): it never ends, and it
// claims a page whenever it was poked since the last (a notification, a
// tick) and a backend asks.
class Backlog {
 public:
  // What TryTake found.
  struct Wait {};  // a page is on its way: wait for the next wake-up
  struct Done {};  // the backlog is delivered: take live messages
  using Taken = std::variant<std::shared_ptr<Message>, Wait, Done>;

  // The pending deliveries up to `through` are the backlog; pages load on
  // `executor`, and `wake` is called when one has arrived.
  void Start(std::shared_ptr<Store> db, boost::asio::any_io_executor executor, int64_t through,
             std::function<void()> wake, Logger logger);

  // The shared form; `waiting` counts what this relay claimed.
  void StartShared(std::shared_ptr<Store> db, boost::asio::any_io_executor executor, std::function<void()> wake,
                   Logger logger, Gauge* waiting);
  // Messages may wait to be claimed (any thread).
  void Poke();

  Taken TryTake();
  // A message taken but not written goes back to the front.
  void Return(std::shared_ptr<Message> message);
  // Takes the loaded messages of a deleted session out; how many.
  size_t Drop(const Uuid& session);

 private:
  // Starts loading the next page unless one is on its way; called with mu_
  // held.
  void LoadLocked();
  void Load();

  std::mutex mu_;
  std::shared_ptr<Store> db_;
  boost::asio::any_io_executor executor_;
  std::function<void()> wake_;
  Logger logger_;
  std::deque<std::shared_ptr<Message>> loaded_;
  int64_t after_ = 0;    // the last position loaded
  int64_t through_ = 0;  // the last position of the backlog
  bool loading_ = false;
  bool shared_ = false;
  bool poked_ = false;
  Gauge* waiting_ = nullptr;
};

}  // namespace quorvel
