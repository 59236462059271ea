#include "server/relay/session_turns.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel {
namespace {

namespace asio = boost::asio;

Uuid SessionOf(uint8_t fill) {
  Uuid id;
  id.bytes.fill(fill);
  return id;
}

// Workers asking in turn for two sessions' turns on a loop of several
// threads, each holding its turn across a wait as a reply's transaction
// does: within a session they run one at a time in the order they asked,
// while the sessions go side by side; nothing is left in the table.
TEST(SessionTurns, OneAtATimePerSessionInTheOrderAsked) {
  asio::io_context io(4);
  SessionTurns turns(io.get_executor());
  std::mutex mu;
  std::vector<int> order[2];
  int holding[2] = {0, 0};
  int most_holding[2] = {0, 0};
  int both_at_once = 0;
  constexpr int kPerSession = 40;
  auto strand = asio::make_strand(io);
  for (int i = 0; i < 2 * kPerSession; ++i) {
    const int s = i % 2;
    // Asked for in the order spawned: the strand runs the starts in turn.
    asio::co_spawn(
        strand,
        [&, i, s]() -> asio::awaitable<void> {
          SessionTurns::Turn turn = co_await turns.Take(SessionOf(static_cast<uint8_t>(s)));
          {
            std::lock_guard lock(mu);
            order[s].push_back(i);
            most_holding[s] = std::max(most_holding[s], ++holding[s]);
            if (holding[0] > 0 && holding[1] > 0) ++both_at_once;
          }
          asio::steady_timer wait(io, std::chrono::microseconds(200 * (i % 3)));
          co_await wait.async_wait(asio::use_awaitable);
          std::lock_guard lock(mu);
          --holding[s];
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) threads.emplace_back([&io] { io.run(); });
  io.run();
  for (std::thread& t : threads) t.join();

  for (int s = 0; s < 2; ++s) {
    ASSERT_EQ(order[s].size(), static_cast<size_t>(kPerSession));
    for (int k = 0; k < kPerSession; ++k) EXPECT_EQ(order[s][k], 2 * k + s);
    EXPECT_EQ(most_holding[s], 1);
  }
  EXPECT_GT(both_at_once, 0);
  EXPECT_EQ(turns.Size(), 0U);
}

}  // namespace
}  // namespace quorvel
