/*
 * Checks the queue between the senders of outgoing texts and the one writer that takes them out.
 * Push() is a coroutine that waits for room, Offer() answers at once, and TryPop() makes room and
 * lets a waiting push go on. Close() refuses new texts but keeps the queued ones, Abort() drops
 * them, and EndWriteLoop() tells the queue that nobody will pop any more. The fixture runs it all
 * on one io_context, so a resumed push finishes only when the test polls.
 */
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
  // Counts the calls of the callback that tells the writer there is something to do.
  int ready_calls = 0;
  // Room for two texts and 10 bytes.
  std::shared_ptr<OutQueue> queue = std::make_shared<OutQueue>(2, 10, [this] { ++ready_calls; });

  // Starts a push; the returned slot holds its outcome once it completed.
  std::shared_ptr<std::optional<Status>> StartPush(std::string text) {
    // The outer optional is empty while the push waits; the inner Status holds an error if it was
    // refused. So has_value() means finished, and a true **outcome means failed. The slot is
    // shared because the coroutine may finish long after this function has returned.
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
      // Polling after each pop lets a waiting push fill the freed place, so its text is popped in
      // the same loop.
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
  // The waiting push must end with an error here; left suspended, its sender would hang for good.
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
  // One of the two places is still free, so this push is accepted even though the writer has
  // ended.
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

TEST_F(OutQueueTest, BytesBoundPushesAndOffersAlike) {
  // Twelve bytes exceed the bound of 10, but in an empty queue waiting could never make enough
  // room.
  auto big = StartPush("123456789012");
  ASSERT_TRUE(big->has_value()) << "a text larger than the bound goes into an empty queue";
  auto waiting = StartPush("abc");
  EXPECT_FALSE(waiting->has_value()) << "no byte room: the push waits";
  EXPECT_EQ(queue->Offer("x"), OutQueue::Offered::kFull) << "an offer never waits";
  EXPECT_EQ(*queue->TryPop(), "123456789012");
  Poll();
  ASSERT_TRUE(waiting->has_value());

  // Offers count bytes, not room: three short texts fit in two places.
  EXPECT_EQ(queue->Offer("de"), OutQueue::Offered::kQueued);
  EXPECT_EQ(queue->Offer("fg"), OutQueue::Offered::kQueued);
  EXPECT_EQ(queue->QueuedBytes(), 7u);
  // The queue holds 3 + 2 + 2 = 7 bytes, and four more would make 11, over the bound of 10.
  EXPECT_EQ(queue->Offer("hijk"), OutQueue::Offered::kFull);
  EXPECT_EQ(PopAll(), (std::vector<std::string>{"abc", "de", "fg"}));
}

TEST_F(OutQueueTest, AClosingRequestComesAfterTheQueueUnlessAborted) {
  StartPush("a");
  queue->Close(CloseRequest{1011, "first"});
  queue->Close(CloseRequest{1008, "second"});
  EXPECT_EQ(queue->Offer("late"), OutQueue::Offered::kEnded);
  // The queue isn't drained while "a" is still in it, so the writer sends that text before it
  // takes the closing request.
  EXPECT_FALSE(queue->Drained());
  EXPECT_EQ(PopAll(), (std::vector<std::string>{"a"}));
  ASSERT_TRUE(queue->Drained());
  std::optional<CloseRequest> request = queue->TakeCloseRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->code, 1011) << "the first request counts";

  // This queue has no ready callback, so the offer and the abort must also work without one.
  auto aborted = std::make_shared<OutQueue>(2, 10, nullptr);
  EXPECT_EQ(aborted->Offer("queued"), OutQueue::Offered::kQueued);
  aborted->Abort(CloseRequest{1013, "slow"});
  EXPECT_TRUE(aborted->Drained()) << "an abort drops what is queued";
  EXPECT_EQ(aborted->QueuedBytes(), 0u);
  EXPECT_EQ(aborted->TakeCloseRequest()->code, 1013);
}

TEST_F(OutQueueTest, TheWriterHearsOfEveryArrivalAndOfTheClose) {
  StartPush("a");
  EXPECT_EQ(queue->Offer("b"), OutQueue::Offered::kQueued);
  // One call for the push and one for the offer; closing adds the third, so an idle writer learns
  // of the end too.
  EXPECT_EQ(ready_calls, 2);
  queue->Close();
  EXPECT_EQ(ready_calls, 3);
}

}  // namespace
}  // namespace quorvel
