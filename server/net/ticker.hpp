#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/net/out_queue.hpp"

namespace quorvel {

// A write loop's ping clock. Every interval it marks a tick due and pokes
// the loop's wake-up signal, so that the loop hears its ticks the way it
// hears of new work: on one signal that it never stops waiting for.
//
// Why not race the signal against a timer: Boost 1.81's channels lose their
// buffer once the last pending receive on them is cancelled (Asio issue
// 1241, fixed in later releases). A signal whose receive lost such a race
// then drops wake-ups, and MsgHandler stops holding messages while no
// backend waits on it. So no receive on a long-lived channel is ever
// cancelled here.
//
// Create and destroy it on the executor's strand, which must also be the
// signal owner's: the clock and the loop then never run at once.
class Ticker {
 public:
  Ticker(const boost::asio::any_io_executor& executor, std::chrono::steady_clock::duration interval,
         AsyncSignal& wake);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Whether a tick came since the last call.
  bool TakeTick();

  // Shared with the timer's handler.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorvel
