/*
 * Measures, one building block at a time, what this machine reaches: database writes, key
 * agreement, WebSocket echoes, PostgreSQL statements and Redis publishing. Each function sets up
 * its own resources, repeats one operation until a deadline, and divides the count by the time
 * that really passed. They share no state, so they can run in any order. A database or server that
 * does not come up gives a rate of 0.
 */
#include "limits.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "clients.hpp"
#include "core/p256_key.hpp"
#include "relay_process.hpp"
#include "server/store/database_run.hpp"
#include "server/store/db_rows.hpp"
#include "server/net/redis_client.hpp"
#include "server/store/pg_rows.hpp"
#include "server/store/pg_schema.hpp"
#include "support/pg_server.hpp"
#include "support/redis_server.hpp"

namespace quorvel::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;
// Makes co_await hand back the error as the first element of a tuple, where use_awaitable alone
// would throw; a closed connection can then end a loop with a plain check.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The whole timed loop runs inside one Run call, so the handover to the database layer is paid
// once and not per pair. The result comes back through `rate`, which the coroutine sets before
// ioc.run() runs out of work and returns.
double SqliteRoundTripCommitsPerSecond(double seconds) {
  char dir[] = "/tmp/quorvel-bench-db-XXXXXX";
  const std::string folder = ::mkdtemp(dir);
  double rate = 0;
  {
    // Lives in the inner scope, so the database is closed before its folder is removed below.
    auto db = Database::Connect(folder + "/quorvel.db");
    if (!db) return 0;
    asio::io_context ioc;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          rate = co_await (*db)->Run([&](DbConn& conn) {
            const std::string sid = "0f8fad5b-d9cb-469f-a165-70867728950e";
            InsertSession(conn, SessionRow{sid, std::chrono::system_clock::now(), 0, 0, ""});
            const auto end = Clock::now() + std::chrono::duration<double>(seconds);
            uint64_t pairs = 0;
            const auto start = Clock::now();
            while (Clock::now() < end) {
              // Counted before use, so the numbers passed with the visitor's messages run 1, 2, 3
              // and so on.
              ++pairs;
              MessageRow in{NewUuidV4().String(), sid, false, "a visitor message of some length", std::chrono::system_clock::now(), pairs, ""};
              StoreVisitorMessage(conn, in);
              MessageRow out{NewUuidV4().String(), sid, true, "the backend's answer", std::chrono::system_clock::now(), 0, ""};
              StoreReply(conn, out);
            }
            // The last pair may finish after `end`, so the divisor is the time really spent: 3,100
            // pairs in 3.1 s give 1,000, not 1,033.
            return static_cast<double>(pairs) / std::chrono::duration<double>(Clock::now() - start).count();
          });
        },
        asio::detached);
    ioc.run();
  }
  std::error_code ec;
  // The error_code overload does not throw, so a failed removal does not cost the measured rate.
  std::filesystem::remove_all(folder, ec);
  return rate;
}

double KeygenEcdhPerSecond(double seconds) {
  // Made once, outside the timed loop: each pass then pays for one new key pair and one shared
  // secret against a fixed public key.
  Result<P256PrivateKey> peer_key = P256PrivateKey::Generate();
  Result<P256PublicKey> peer = P256PublicKey::Parse(peer_key->PublicKey());
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  uint64_t n = 0;
  EcdhSecret secret{};
  while (Clock::now() < end) {
    Result<P256PrivateKey> key = P256PrivateKey::Generate();
    key->SharedSecret(*peer, secret);
    ++n;
  }
  return static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - start).count();
}

namespace {

// Owns its socket, taken by value, for as long as the client stays; an error in accept, read or
// write ends the coroutine and with it the stream.
asio::awaitable<void> EchoSession(asio::ip::tcp::socket socket) {
  websocket::stream<asio::ip::tcp::socket> ws(std::move(socket));
  // Each echo leaves as a single frame.
  ws.auto_fragment(false);
  ws.write_buffer_bytes(4096);
  auto [accept_ec] = co_await ws.async_accept(kTuple);
  if (accept_ec) co_return;
  beast::flat_buffer buffer;
  while (true) {
    // async_read appends to the buffer, so without this each echo would carry the earlier messages
    // too.
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, kTuple);
    if (ec) co_return;
    ws.text(true);
    auto [write_ec, written] = co_await ws.async_write(buffer.data(), kTuple);
    if (write_ec) co_return;
  }
}

}  // namespace

double BareWebSocketEchoPerSecond(int clients, double seconds) {
  asio::io_context server_ioc;
  // Port 0 lets the kernel choose a free port, which is read back for the clients.
  asio::ip::tcp::acceptor acceptor(server_ioc, {asio::ip::make_address_v4("127.0.0.1"), 0});
  const uint16_t port = acceptor.local_endpoint().port();
  asio::co_spawn(
      server_ioc,
      [&]() -> asio::awaitable<void> {
        while (true) {
          // All server threads run the same io_context; a strand per connection keeps the handlers
          // of one stream from running at the same time.
          auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(server_ioc), kTuple);
          if (ec) co_return;
          // Small frames go out at once instead of waiting for earlier ones to be acknowledged.
          socket.set_option(asio::ip::tcp::no_delay(true));
          asio::co_spawn(socket.get_executor(), EchoSession(std::move(socket)), asio::detached);
        }
      },
      asio::detached);
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> server_threads;
  // Keeps run() from returning for want of work until the teardown below resets it.
  auto server_work = asio::make_work_guard(server_ioc);
  for (unsigned i = 0; i < threads; ++i) server_threads.emplace_back([&] { server_ioc.run(); });

  asio::io_context client_ioc;
  std::atomic<uint64_t> round_trips{0};
  const std::string payload(200, 'x');
  // Fixed before the clients connect, so connecting uses up part of `seconds`.
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  Clock::time_point start;
  std::atomic<int> ready{0};
  for (int i = 0; i < clients; ++i) {
    asio::co_spawn(
        asio::make_strand(client_ioc),
        [&, i]() -> asio::awaitable<void> {
          const asio::any_io_executor executor = co_await asio::this_coro::executor;
          WsStream ws(executor);
          if (co_await ConnectWs(ws, port, asio::ip::address_v4(0x7F000002 + static_cast<uint32_t>(i % 200)))) co_return;
          ++ready;
          beast::flat_buffer buffer;
          while (Clock::now() < end) {
            // A client sends again only after reading the echo, so at most one message per client
            // is in flight.
            auto [write_ec, written] = co_await ws.async_write(asio::buffer(payload), kTuple);
            buffer.clear();
            auto [read_ec, n] = co_await ws.async_read(buffer, kTuple);
            if (write_ec || read_ec) co_return;
            ++round_trips;
          }
          co_await ws.async_close(websocket::close_code::normal, kTuple);
        },
        asio::detached);
  }
  start = Clock::now();
  std::vector<std::thread> client_threads;
  // There is no work guard here: run() returns once the last client is done, so joining these
  // threads waits for the closing handshakes as well.
  for (unsigned i = 0; i < threads; ++i) client_threads.emplace_back([&] { client_ioc.run(); });
  for (auto& t : client_threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  acceptor.close();
  server_work.reset();
  // Sessions may still be waiting in a read, so the loop is stopped outright; joining without this
  // could wait for ever.
  server_ioc.stop();
  for (auto& t : server_threads) t.join();
  return static_cast<double>(round_trips) / elapsed;
}

}  // namespace quorvel::bench

namespace quorvel::bench {

double PgRoundTripsPerSecond(double seconds, int connections) {
  testing::PgServer pg;
  if (!pg.Ok()) return 0;
  {
    // The schema is set up on a connection of its own that closes before the load begins, so the
    // threads below find the tables in place.
    auto conn = PgConn::Open(pg.Url());
    if (!conn || MigratePgSchema(**conn)) return 0;
  }
  std::atomic<uint64_t> pairs{0};
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < connections; ++t) {
    threads.emplace_back([&] {
      // Each thread has its own connection. One that cannot connect adds nothing, and the rate is
      // then that of the others.
      auto conn = PgConn::Open(pg.Url());
      if (!conn) return;
      // A session per connection, as visitors have theirs.
      const std::string sid = NewUuidV4().String();
      PgInsertSession(**conn, SessionRow{sid, std::chrono::system_clock::now(), 0, 0, ""});
      uint64_t seq = 0;
      while (Clock::now() < end) {
        ++seq;
        MessageRow in{NewUuidV4().String(), sid, false, "a visitor message of some length",
                      std::chrono::system_clock::now(), seq, ""};
        if (!PgStoreVisitorMessage(**conn, in, "bench")) break;
        // True means an error here, while the two store calls report one with false. A round trip
        // counts only when all three succeed, and a failure ends this thread's loop alone.
        if (PgRemovePendingDeliveries(**conn, {in.Id})) break;
        MessageRow out{NewUuidV4().String(), sid, true, "the backend's answer", std::chrono::system_clock::now(), 0,
                       ""};
        if (!PgStoreReply(**conn, out)) break;
        ++pairs;
      }
    });
  }
  for (auto& t : threads) t.join();
  return static_cast<double>(pairs) / std::chrono::duration<double>(Clock::now() - start).count();
}

double RedisPublishesPerSecond(double seconds) {
  testing::RedisServer redis;
  if (!redis.Ok()) return 0;
  Result<RedisUrl> url = RedisUrl::Parse(redis.Url());
  if (!url) return 0;
  asio::io_context ioc;
  RedisClient client(ioc.get_executor(), *url);
  // Subscribes to one channel while the load goes to another, so its own publications do not come
  // back as extra work.
  client.Subscribe("quorvel:session:bench");
  client.Start();
  std::atomic<uint64_t> published{0};
  Clock::time_point start, end;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(ioc);
        // The clock starts once the client reports itself up, which keeps connecting out of the
        // rate.
        while (!client.Up()) {
          timer.expires_after(std::chrono::milliseconds(10));
          co_await timer.async_wait(asio::use_awaitable);
        }
        start = Clock::now();
        // Must be set before the workers are spawned, as they read it on their first pass.
        end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        // As many in flight as a busy relay has replies: the client
        // pipelines them.
        std::atomic<int> running{64};
        for (int w = 0; w < 64; ++w) {
          asio::co_spawn(
              ioc,
              [&]() -> asio::awaitable<void> {
                while (Clock::now() < end) {
                  if (!(co_await client.Publish("quorvel:session:other", "a reply of a typical size, sealed"))) break;
                  ++published;
                }
                if (--running == 0) client.Stop();
              },
              asio::detached);
        }
      },
      asio::detached);
  ioc.run();
  return static_cast<double>(published) / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace quorvel::bench
