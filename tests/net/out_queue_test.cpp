#include "server/net/out_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <vector>

namespace quorvel {
namespace {

namespace asio = boost::asio;

// Drives the queue from coroutines on one thread, stepping with poll() so a
// test sees exactly which pushes are still waiting.
class OutQueueTest : public ::testing::Test {
 protected:
  asio::io_context ioc;
  std::shared_ptr<OutQueue> queue = std::make_shared<OutQueue>(ioc.get_executor(), 2);

  // Starts a push; the returned slot holds its outcome once it completed.
  std::shared_ptr<std::optional<Status>> StartPush(std::string text) {
    auto outcome = std::make_shared<std::optional<Status>>();
    asio::co_spawn(
        ioc, [q = queue, text, outcome]() -> asio::awaitable<void> { *outcome = co_await q->Push(text); },
        asio::detached);
    Poll();
    return outcome;
  }

  std::vector<std::string> PopAll() {
    std::vector<std::string> out;
    while (auto t = queue->TryPop()) {
      out.push_back(*t);
      Poll();
    }
    return out;
  }

  // poll() does nothing once the context ran out of work, so restart first.
  void Poll() {
    ioc.restart();
    ioc.poll();
  }
};

TEST_F(OutQueueTest, PushWaitsForRoomWhileTheWriterRuns) {
  auto a = StartPush("a");
  auto b = StartPush("b");
  auto c = StartPush("c");
  ASSERT_TRUE(a->has_value() && b->has_value());
  EXPECT_FALSE(**a);
  EXPECT_FALSE(c->has_value()) << "third push must wait for room";

  EXPECT_EQ(*queue->TryPop(), "a");
  Poll();
  ASSERT_TRUE(c->has_value());
  EXPECT_FALSE(**c);
  EXPECT_EQ(PopAll(), (std::vector<std::string>{"b", "c"}));
}

TEST_F(OutQueueTest, CloseFailsWaitingAndLaterPushesButKeepsQueuedTexts) {
  StartPush("a");
  StartPush("b");
  auto waiting = StartPush("c");
  queue->Close();
  Poll();
  ASSERT_TRUE(waiting->has_value());
  EXPECT_TRUE(**waiting);
  auto late = StartPush("d");
  ASSERT_TRUE(late->has_value());
  EXPECT_TRUE(**late);
  EXPECT_FALSE(queue->Drained());
  EXPECT_EQ(PopAll(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(queue->Drained());
}

TEST_F(OutQueueTest, AfterTheWriterEndsOnlyFullQueuesRefuse) {
  StartPush("a");
  queue->EndWriteLoop();
  auto with_room = StartPush("b");
  ASSERT_TRUE(with_room->has_value());
  EXPECT_FALSE(**with_room) << "a push that finds room is accepted";
  auto full = StartPush("c");
  ASSERT_TRUE(full->has_value()) << "a push must never wait once the writer has ended";
  EXPECT_TRUE(**full);
}

TEST_F(OutQueueTest, EndingTheWriterReleasesWaitingPushes) {
  StartPush("a");
  StartPush("b");
  auto waiting = StartPush("c");
  EXPECT_FALSE(waiting->has_value());
  queue->EndWriteLoop();
  Poll();
  ASSERT_TRUE(waiting->has_value());
  EXPECT_TRUE(**waiting);
}

TEST_F(OutQueueTest, ReservedRoomIsFilledLaterOrGivenBack) {
  std::optional<Result<OutQueue::Slot>> first, second;
  auto reserve = [&](std::optional<Result<OutQueue::Slot>>& into) {
    asio::co_spawn(
        ioc, [q = queue, &into]() -> asio::awaitable<void> { into.emplace(co_await q->Reserve()); },
        asio::detached);
    Poll();
  };
  reserve(first);
  ASSERT_TRUE(first && first->Ok());
  StartPush("x");
  auto waiting = StartPush("y");
  EXPECT_FALSE(waiting->has_value()) << "the reservation counts against the room";

  // A reservation dropped unfilled gives its room to the waiting push.
  first.reset();
  Poll();
  ASSERT_TRUE(waiting->has_value());

  EXPECT_EQ(*queue->TryPop(), "x");
  reserve(second);
  ASSERT_TRUE(second && second->Ok());
  queue->Close();
  EXPECT_FALSE(queue->Drained()) << "reserved room keeps the writer going after a close";
  second->Value().Fill("reply");
  EXPECT_EQ(PopAll(), (std::vector<std::string>{"y", "reply"}));
  EXPECT_TRUE(queue->Drained());
}

TEST_F(OutQueueTest, ReadySignalsEveryArrival) {
  StartPush("a");
  bool woke = false;
  asio::co_spawn(
      ioc,
      [q = queue, &woke]() -> asio::awaitable<void> {
        co_await q->Ready().async_receive(asio::use_awaitable);
        woke = true;
      },
      asio::detached);
  Poll();
  EXPECT_TRUE(woke);
}

}  // namespace
}  // namespace quorvel
