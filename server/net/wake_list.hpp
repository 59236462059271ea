#pragma once

#include <algorithm>
#include <mutex>
#include <vector>

#include "server/net/out_queue.hpp"

namespace quorvel {

// The wake-up signals of the loops that take from one shared queue: a
// producer pokes them all after queueing. A loop takes with try_receive and
// waits on its own signal, never on the queue itself (see Ticker for why no
// receive on a long-lived channel may be cancelled).
class WakeList {
 public:
  void Add(AsyncSignal* wake) {
    std::lock_guard lock(mu_);
    wakes_.push_back(wake);
  }

  // Once it returns, the signal is poked no more.
  void Remove(AsyncSignal* wake) {
    std::lock_guard lock(mu_);
    std::erase(wakes_, wake);
  }

  bool Empty() {
    std::lock_guard lock(mu_);
    return wakes_.empty();
  }

  void WakeAll() {
    std::lock_guard lock(mu_);
    for (AsyncSignal* wake : wakes_) wake->try_send(boost::system::error_code{});
  }

 private:
  std::mutex mu_;
  std::vector<AsyncSignal*> wakes_;
};

}  // namespace quorvel
