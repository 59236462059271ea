#include "server/net/ticker.hpp"

#include <algorithm>
#include <utility>

namespace quorvel {

namespace asio = boost::asio;

// Shared by the Ticker and its timer's handler, which may outlive it by one
// step: `stopped` tells the handler that the signal may be gone. A plain
// handler rather than a coroutine: every idle connection has a clock, and a
// coroutine's frame would cost it about a kilobyte.
struct Ticker::State {
  State(const asio::any_io_executor& executor, std::chrono::steady_clock::duration interval, AsyncSignal* wake)
      : timer(executor), interval(interval), wake(wake) {}

  asio::steady_timer timer;
  const std::chrono::steady_clock::duration interval;
  AsyncSignal* wake;
  std::chrono::steady_clock::time_point next;
  bool stopped = false;
  bool due = false;
};

namespace {

void Arm(const std::shared_ptr<Ticker::State>& state) {
  state->timer.expires_at(state->next);
  state->timer.async_wait([state](boost::system::error_code) {
    if (state->stopped) return;
    // After a wake-up more than an interval late the next tick is due at
    // once, not once for every interval missed.
    state->next = std::max(state->next + state->interval, std::chrono::steady_clock::now());
    state->due = true;
    state->wake->try_send(boost::system::error_code{});
    Arm(state);
  });
}

}  // namespace

Ticker::Ticker(const asio::any_io_executor& executor, std::chrono::steady_clock::duration interval,
               AsyncSignal& wake)
    : state_(std::make_shared<State>(executor, interval, &wake)) {
  state_->next = std::chrono::steady_clock::now() + interval;
  Arm(state_);
}

Ticker::~Ticker() {
  state_->stopped = true;
  state_->timer.cancel();
}

bool Ticker::TakeTick() { return std::exchange(state_->due, false); }

}  // namespace quorvel
