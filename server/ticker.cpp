#include "server/ticker.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel {

namespace asio = boost::asio;

// Shared by the Ticker and its clock coroutine, which may outlive it by one
// step: `stopped` tells the coroutine that the signal may be gone.
struct Ticker::State {
  explicit State(const asio::any_io_executor& executor) : timer(executor) {}

  asio::steady_timer timer;
  bool stopped = false;
  bool due = false;
};

namespace {

asio::awaitable<void> RunClock(std::shared_ptr<Ticker::State> state, std::chrono::steady_clock::duration interval,
                               AsyncSignal* wake);

}  // namespace

Ticker::Ticker(const asio::any_io_executor& executor, std::chrono::steady_clock::duration interval,
               AsyncSignal& wake)
    : state_(std::make_shared<State>(executor)) {
  asio::co_spawn(executor, RunClock(state_, interval, &wake), asio::detached);
}

Ticker::~Ticker() {
  state_->stopped = true;
  state_->timer.cancel();
}

bool Ticker::TakeTick() { return std::exchange(state_->due, false); }

namespace {

asio::awaitable<void> RunClock(std::shared_ptr<Ticker::State> state, std::chrono::steady_clock::duration interval,
                               AsyncSignal* wake) {
  auto next = std::chrono::steady_clock::now() + interval;
  while (true) {
    state->timer.expires_at(next);
    co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (state->stopped) co_return;
    // A late wake-up starts the next interval from now rather than firing
    // twice in a row.
    next = std::max(next + interval, std::chrono::steady_clock::now());
    state->due = true;
    wake->try_send(boost::system::error_code{});
  }
}

}  // namespace

}  // namespace quorvel
