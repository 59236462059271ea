#pragma once

#include <algorithm>
#include <mutex>
#include <vector>

#include "server/net/out_queue.hpp"

namespace quorvel {

// The wake-up signals of the loops that take from one shared queue: a
// producer pokes them all after queueing. A loop takes with try_receive and
// waits on its own signal, never on the queue itself, and hears of
// everything else (ticks, deadlines, the end of reading) on that same signal
// rather than racing it against a timer: Boost 1.81's channels lose their
// buffer once the last pending receive on them is cancelled (Asio issue
// 1241, fixed in later releases), and a signal whose receive lost such a
// race then drops wake-ups. So no receive on a long-lived channel is ever
// cancelled.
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
