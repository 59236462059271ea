#include "server/net/redis_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/redis_server.hpp"

namespace quorvel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RedisServer;

// Publishes started at once; results in the order they were started.
struct Batch {
  std::vector<std::optional<Result<int64_t>>> results;
  size_t started = 0;
  size_t done = 0;
  size_t waiting = 0;
  size_t most_waiting = 0;
};

// Clients on one thread's io_context, run step by step until what a test
// waits for has happened.
class RedisClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared_ = new RedisServer(); }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(shared_->Ok()) << shared_->Problem(); }

  // Short waits, so that a reconnection takes a test tenths of a second.
  static RedisClientOptions Quick() {
    RedisClientOptions options;
    options.backoff_first = 20ms;
    options.backoff_last = 200ms;
    return options;
  }

  std::unique_ptr<RedisClient> Client(const std::string& url, RedisClientOptions options = Quick()) {
    auto parsed = RedisUrl::Parse(url);
    EXPECT_TRUE(parsed.Ok()) << parsed.Err().Text();
    return std::make_unique<RedisClient>(ioc.get_executor(), parsed.Ok() ? *parsed : RedisUrl{}, options);
  }

  // A started client that reached Up.
  std::unique_ptr<RedisClient> UpClient(const std::string& url, RedisClientOptions options = Quick()) {
    auto client = Client(url, options);
    client->Start();
    EXPECT_TRUE(RunUntil([&] { return client->Up(); })) << client->LastError();
    return client;
  }

  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      ioc.restart();
      ioc.run_one_for(20ms);
    }
    return true;
  }

  // Runs what is ready now, without waiting for the network.
  void Poll() {
    ioc.restart();
    ioc.poll();
  }

  std::shared_ptr<Batch> StartPublishes(RedisClient& client, const std::string& channel,
                                        const std::vector<std::string>& payloads) {
    auto batch = std::make_shared<Batch>();
    batch->results.resize(payloads.size());
    for (size_t i = 0; i < payloads.size(); ++i) {
      asio::co_spawn(
          ioc,
          [&client, batch, i, channel, payload = payloads[i]]() -> asio::awaitable<void> {
            ++batch->started;
            batch->most_waiting = std::max(batch->most_waiting, ++batch->waiting);
            auto result = co_await client.Publish(channel, payload);
            --batch->waiting;
            batch->results[i] = std::move(result);
            ++batch->done;
          },
          asio::detached);
    }
    return batch;
  }

  Result<int64_t> Publish(RedisClient& client, const std::string& channel, const std::string& payload) {
    auto batch = StartPublishes(client, channel, {payload});
    if (!RunUntil([&] { return batch->done == 1; })) return Error("publish did not complete");
    return *batch->results[0];
  }

  // Publishes until the receiver count is `count`: a subscription made on
  // one connection reaches Redis at no set time relative to a publish on
  // the other.
  bool PublishUntil(RedisClient& client, const std::string& channel, int64_t count) {
    return RunUntil([&] {
      auto sent = Publish(client, channel, "probe");
      return sent.Ok() && *sent == count;
    });
  }

  struct Received {
    std::string channel;
    std::string payload;
    bool operator==(const Received&) const = default;
  };

  asio::io_context ioc;
  static RedisServer* shared_;
};

RedisServer* RedisClientTest::shared_ = nullptr;

// Messages reach the subscriber whole (binary payloads included) with the
// receiver count, for channels wanted before Start and after; an
// unsubscribed channel stops at once, even for messages already on the way.
TEST_F(RedisClientTest, PublishAndSubscribe) {
  auto sub = Client(shared_->Url());
  std::vector<Received> received;
  sub->OnMessage([&](std::string_view channel, std::string_view payload) {
    received.push_back({std::string(channel), std::string(payload)});
  });
  sub->Subscribe("early");
  sub->Start();
  ASSERT_TRUE(RunUntil([&] { return sub->Up(); })) << sub->LastError();
  auto pub = UpClient(shared_->Url());

  const std::string binary("a\0b\r\n$3\r\nc", 10);
  auto sent = Publish(*pub, "early", binary);
  ASSERT_TRUE(sent.Ok()) << sent.Err().Text();
  EXPECT_EQ(*sent, 1);
  ASSERT_TRUE(RunUntil([&] { return received.size() == 1; }));
  EXPECT_EQ(received[0], (Received{"early", binary}));

  sent = Publish(*pub, "nobody-listens", "x");
  ASSERT_TRUE(sent.Ok()) << sent.Err().Text();
  EXPECT_EQ(*sent, 0);

  sub->Subscribe("late");
  ASSERT_TRUE(PublishUntil(*pub, "late", 1));
  ASSERT_TRUE(RunUntil([&] { return received.size() == 2; }));
  EXPECT_EQ(received[1], (Received{"late", "probe"}));

  // Both publishes go out on one connection in this order, so the marker
  // comes after whatever became of "after".
  sub->Unsubscribe("early");
  ASSERT_TRUE(Publish(*pub, "early", "after").Ok());
  ASSERT_TRUE(Publish(*pub, "late", "marker").Ok());
  ASSERT_TRUE(RunUntil([&] { return received.size() == 3; }));
  EXPECT_EQ(received[2], (Received{"late", "marker"}));
  EXPECT_TRUE(PublishUntil(*pub, "early", 0));
  EXPECT_EQ(pub->FailedPublishes().Value(), 0u);
}

// Publishes started together are pipelined, not one round trip after the
// other, and all arrive, in the order they were made.
TEST_F(RedisClientTest, ConcurrentPublishesAllCompleteInOrder) {
  auto sub = Client(shared_->Url());
  std::vector<std::string> received;
  sub->OnMessage([&](std::string_view, std::string_view payload) { received.emplace_back(payload); });
  sub->Subscribe("seq");
  sub->Start();
  ASSERT_TRUE(RunUntil([&] { return sub->Up(); })) << sub->LastError();
  auto pub = UpClient(shared_->Url());

  constexpr int kCount = 2000;
  std::vector<std::string> payloads;
  for (int i = 0; i < kCount; ++i) payloads.push_back(std::to_string(i));
  auto batch = StartPublishes(*pub, "seq", payloads);
  ASSERT_TRUE(RunUntil([&] { return batch->done == kCount && received.size() == kCount; }))
      << batch->done << " publishes done, " << received.size() << " received";

  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(batch->results[i]->Ok()) << batch->results[i]->Err().Text();
    EXPECT_EQ(**batch->results[i], 1) << i;
  }
  EXPECT_EQ(received, payloads);
  EXPECT_GT(batch->most_waiting, 1u) << "each publish waited for the one before";
}

// Redis goes away: the client says so, refuses publishes at once and keeps
// trying; Redis comes back on the same port: the client is up again by
// itself, subscribed as before.
TEST_F(RedisClientTest, ServerRestartIsSurvived) {
  RedisServer server;
  ASSERT_TRUE(server.Ok()) << server.Problem();
  auto sub = Client(server.Url());
  std::vector<bool> states;
  std::vector<std::string> received;
  sub->OnStateChange([&](bool up) { states.push_back(up); });
  sub->OnMessage([&](std::string_view, std::string_view payload) { received.emplace_back(payload); });
  sub->Subscribe("replies");
  sub->Start();
  ASSERT_TRUE(RunUntil([&] { return states == std::vector<bool>{true}; })) << sub->LastError();
  auto pub = UpClient(server.Url());

  server.Stop();
  ASSERT_TRUE(RunUntil([&] { return states == std::vector<bool>{true, false} && !pub->Up(); }));
  EXPECT_FALSE(sub->Up());

  auto refused = StartPublishes(*pub, "replies", {"while away"});
  Poll();
  ASSERT_EQ(refused->done, 1u) << "a publish while Redis is away must fail at once";
  ASSERT_FALSE(refused->results[0]->Ok());
  EXPECT_NE(refused->results[0]->Err().Text().find("redis is down"), std::string::npos)
      << refused->results[0]->Err().Text();
  EXPECT_EQ(pub->FailedPublishes().Value(), 1u);
  const std::string refused_text = "cannot connect to 127.0.0.1:" + std::to_string(server.Port());
  EXPECT_TRUE(RunUntil([&] {
    return pub->ReconnectAttempts().Value() >= 2 && pub->LastError().find(refused_text) != std::string::npos;
  })) << pub->LastError();

  ASSERT_EQ(server.Start(), "");
  ASSERT_TRUE(RunUntil([&] { return states == std::vector<bool>{true, false, true} && pub->Up(); }))
      << sub->LastError() << " / " << pub->LastError();
  auto sent = Publish(*pub, "replies", "back");
  ASSERT_TRUE(sent.Ok()) << sent.Err().Text();
  EXPECT_EQ(*sent, 1) << "the subscription was not made again";
  ASSERT_TRUE(RunUntil([&] { return received.size() == 1; }));
  EXPECT_EQ(received[0], "back");
}

// A server that keeps the connection open but stops answering is taken for
// down once the oldest publish has waited out the reply timeout.
TEST_F(RedisClientTest, UnansweredPublishesFailAfterTheReplyTimeout) {
  RedisServer server;
  ASSERT_TRUE(server.Ok()) << server.Problem();
  RedisClientOptions options = Quick();
  options.reply_timeout = 300ms;
  options.connect_timeout = 300ms;
  auto pub = UpClient(server.Url(), options);

  server.Pause();
  auto batch = StartPublishes(*pub, "c", {"1", "2", "3"});
  ASSERT_TRUE(RunUntil([&] { return batch->done == 3; }));
  for (const auto& result : batch->results) {
    ASSERT_FALSE(result->Ok());
    EXPECT_NE(result->Err().Text().find("no reply within 300 ms"), std::string::npos) << result->Err().Text();
  }
  EXPECT_FALSE(pub->Up());
  EXPECT_EQ(pub->FailedPublishes().Value(), 3u);

  server.Resume();
  ASSERT_TRUE(RunUntil([&] { return pub->Up(); })) << pub->LastError();
  EXPECT_TRUE(Publish(*pub, "c", "4").Ok());
}

// Stop from a handler silences the handlers at once, messages already read
// included; destroying a client ends its waiting publishes with an error
// rather than leaving their coroutines hanging.
TEST_F(RedisClientTest, StopSilencesHandlersAndEndsWaitingPublishes) {
  RedisServer server;
  ASSERT_TRUE(server.Ok()) << server.Problem();
  auto sub = Client(server.Url());
  std::vector<std::string> received;
  std::vector<bool> states;
  sub->OnStateChange([&](bool up) { states.push_back(up); });
  sub->OnMessage([&](std::string_view, std::string_view payload) {
    received.emplace_back(payload);
    sub->Stop();
  });
  sub->Subscribe("s");
  sub->Start();
  ASSERT_TRUE(RunUntil([&] { return sub->Up(); })) << sub->LastError();
  auto pub = UpClient(server.Url());

  // Pipelined, the three mostly reach the subscriber in one read, so the
  // later two are already queued for the handler when it stops.
  auto three = StartPublishes(*pub, "s", {"one", "two", "three"});
  ASSERT_TRUE(RunUntil([&] { return three->done == 3 && !received.empty(); }));
  Poll();
  EXPECT_EQ(received, std::vector<std::string>{"one"});
  EXPECT_EQ(states, std::vector<bool>{true});
  EXPECT_FALSE(sub->Up());

  server.Pause();
  constexpr size_t kWaiting = 50;
  auto waiting = StartPublishes(*pub, "s", std::vector<std::string>(kWaiting, "never answered"));
  ASSERT_TRUE(RunUntil([&] { return waiting->waiting == kWaiting; }));
  pub.reset();
  ASSERT_TRUE(RunUntil([&] { return waiting->done == kWaiting; }));
  for (const auto& result : waiting->results) {
    ASSERT_FALSE(result->Ok());
    EXPECT_EQ(result->Err().Text(), "redis client stopped");
  }
}

// AUTH and SELECT come from the URL; a refusal keeps the client down and
// trying, with Redis's reason.
TEST_F(RedisClientTest, AuthAndSelectFromTheUrl) {
  RedisServer server({"--requirepass", "s3cret"});
  ASSERT_TRUE(server.Ok()) << server.Problem();
  const std::string at = "127.0.0.1:" + std::to_string(server.Port());

  // A name is looked up off the loop before hiredis gets the address.
  for (const std::string& url : {"redis://:s3cret@" + at + "/3",
                                 "redis://default:s3cret@localhost:" + std::to_string(server.Port())}) {
    auto client = UpClient(url);
    EXPECT_TRUE(client->Up()) << url;
    EXPECT_TRUE(Publish(*client, "c", "x").Ok()) << url;
  }

  struct Case {
    std::string url;
    std::string reason;
  };
  for (const Case& c : {Case{"redis://" + at, "NOAUTH"}, Case{"redis://:wrong@" + at, "WRONGPASS"},
                        Case{"redis://:s3cret@" + at + "/99", "DB index is out of range"}}) {
    auto client = Client(c.url);
    client->Start();
    EXPECT_TRUE(RunUntil([&] {
      return client->ReconnectAttempts().Value() >= 2 && client->LastError().find(c.reason) != std::string::npos;
    })) << c.url << ": " << client->LastError();
    EXPECT_FALSE(client->Up()) << c.url;
  }
}

TEST(RedisUrlTest, ParsesTheFormAndRefusesTheRest) {
  struct Good {
    const char* text;
    const char* host;
    uint16_t port;
    const char* user;
    const char* password;
    int db;
  };
  for (const Good& g : {Good{"redis://localhost", "localhost", 6379, "", "", 0},
                        Good{"redis://10.0.0.5:7000/", "10.0.0.5", 7000, "", "", 0},
                        Good{"REDIS://[::1]:6380/2", "::1", 6380, "", "", 2},
                        Good{"redis://:p%40ss@h:1/15", "h", 1, "", "p@ss", 15},
                        Good{"redis://relay:pw@h", "h", 6379, "relay", "pw", 0}}) {
    auto url = RedisUrl::Parse(g.text);
    ASSERT_TRUE(url.Ok()) << g.text << ": " << url.Err().Text();
    EXPECT_EQ(url->host, g.host) << g.text;
    EXPECT_EQ(url->port, g.port) << g.text;
    EXPECT_EQ(url->user, g.user) << g.text;
    EXPECT_EQ(url->password, g.password) << g.text;
    EXPECT_EQ(url->db, g.db) << g.text;
  }
  EXPECT_EQ(RedisUrl::Parse("redis://[::1]:6380").Value().Address(), "[::1]:6380");

  for (const char* bad : {"", "localhost:6379", "http://h", "rediss://h", "redis://", "redis:///0", "redis://h:0",
                          "redis://h:65536", "redis://h:x", "redis://h/x", "redis://h/-1", "redis://h/1/2",
                          "redis://h?db=1", "redis://h#f", "redis://user@h", "redis://user:@h",
                          "redis://h:6379 "}) {
    auto url = RedisUrl::Parse(bad);
    ASSERT_FALSE(url.Ok()) << "accepted: \"" << bad << "\"";
    EXPECT_EQ(url.Err().Text().find('\n'), std::string::npos);
    EXPECT_EQ(url.Err().Text().rfind("Redis URL: ", 0), 0u) << url.Err().Text();
  }
  auto secret = RedisUrl::Parse("redis://:hunter2@h:99999");
  ASSERT_FALSE(secret.Ok());
  EXPECT_EQ(secret.Err().Text().find("hunter2"), std::string::npos) << "the error repeats the password";
}

}  // namespace
}  // namespace quorvel
