// The queue list against std::deque: any mix of pushes and pops yields the
// same order, including across the compaction that keeps it from growing.
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>

#include "server/net/fifo.hpp"

namespace quorvel {
namespace {

TEST(FifoTest, MatchesADequeUnderRandomPushesAndPops) {
  std::mt19937 rng(7);
  Fifo<std::string> fifo;
  std::deque<std::string> model;
  for (int step = 0; step < 20000; ++step) {
    // Biased towards pushes for a while, then towards pops, to pass through
    // long and empty states alike.
    const bool push = model.empty() || (rng() % 100) < ((step / 1000) % 2 ? 30u : 70u);
    if (push) {
      fifo.push_back("s" + std::to_string(step));
      model.push_back("s" + std::to_string(step));
    } else {
      ASSERT_EQ(fifo.front(), model.front()) << "step " << step;
      fifo.pop_front();
      model.pop_front();
    }
    ASSERT_EQ(fifo.size(), model.size());
    ASSERT_EQ(fifo.empty(), model.empty());
  }
  std::deque<std::string> rest(fifo.begin(), fifo.end());
  EXPECT_EQ(rest, model);
  fifo.clear();
  EXPECT_TRUE(fifo.empty());
}

}  // namespace
}  // namespace quorvel
