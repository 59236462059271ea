// Cost of the channels' database work through Database::Run, on a real file.
//   build/bench/bench_db [--benchmark_filter=...]
// The file goes into $QUORVEL_BENCH_DIR, or the system temp folder.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "server/store/database_run.hpp"
#include "server/store/db_rows.hpp"

namespace {

namespace asio = boost::asio;
using quorvel::Database;
using quorvel::DbConn;
using quorvel::MessageRow;
using quorvel::SessionRow;
using quorvel::Status;

const std::string kSession = "0b6c6f58-7c1d-4e0a-9a55-2a6f3c1d9e01";

std::string MessageId(uint64_t n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012llu", static_cast<unsigned long long>(n));
  return buf;
}

// A fresh database file with one session, removed afterwards.
class BenchDb {
 public:
  BenchDb() {
    const char* base = std::getenv("QUORVEL_BENCH_DIR");
    std::string pattern =
        (base ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
        "quorvel_bench_XXXXXX";
    dir_ = mkdtemp(pattern.data()) ? pattern : std::string();
    auto db = Database::Connect(dir_ + "/quorvel.db");
    if (!db) throw std::runtime_error(db.Err().Text());
    db_ = *db;
    Sync([](DbConn& conn) {
      return quorvel::InsertSession(conn, SessionRow{kSession, std::chrono::system_clock::now(), 0, 0, ""});
    });
  }
  ~BenchDb() {
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Database& Db() { return *db_; }

  // Runs one piece of work and waits for it, for setting up.
  template <class F>
  void Sync(F fn) {
    asio::io_context io;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await db_->Run(fn); }, asio::detached);
    io.run();
  }

 private:
  std::string dir_;
  std::shared_ptr<Database> db_;
};

// What a visitor's message costs: as the relay stores it, with its
// session's raised seq_in_max and its pending delivery.
Status Incoming(DbConn& conn, uint64_t n) {
  auto stored = quorvel::StoreVisitorMessage(
      conn, MessageRow{MessageId(n), kSession, false, "hello there", std::chrono::system_clock::now(), n, "user"});
  if (!stored) return stored.Err();
  return std::nullopt;
}

// What a reply costs: numbered with the session's next seq_out and stored.
Status Outgoing(DbConn& conn, uint64_t n) {
  auto stored = quorvel::StoreReply(
      conn, MessageRow{MessageId(n), kSession, true, "hello back", std::chrono::system_clock::now(), 0, ""});
  if (!stored) return stored.Err();
  return std::nullopt;
}

// One coroutine awaiting `work(conn, n)` once per iteration.
template <class Work>
void AwaitEach(benchmark::State& state, Work work) {
  BenchDb bench;
  asio::io_context io;
  uint64_t n = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          ++n;
          Status st = co_await bench.Db().Run([&](DbConn& conn) { return work(conn, n); });
          if (st) state.SkipWithError(st->Text().c_str());
        }
      },
      asio::detached);
  io.run();
  state.SetItemsProcessed(state.iterations());
}

void BM_RunHandOff(benchmark::State& state) {
  AwaitEach(state, [](DbConn&, uint64_t) { return Status(); });
}
BENCHMARK(BM_RunHandOff)->UseRealTime();

void BM_IncomingTransaction(benchmark::State& state) { AwaitEach(state, Incoming); }
BENCHMARK(BM_IncomingTransaction)->UseRealTime();

void BM_OutgoingTransaction(benchmark::State& state) { AwaitEach(state, Outgoing); }
BENCHMARK(BM_OutgoingTransaction)->UseRealTime();

void BM_FindSession(benchmark::State& state) {
  AwaitEach(state, [](DbConn& conn, uint64_t) -> Status {
    auto found = quorvel::FindSession(conn, kSession);
    if (!found) return found.Err();
    return std::nullopt;
  });
}
BENCHMARK(BM_FindSession)->UseRealTime();

void BM_LoadRecentMessages(benchmark::State& state) {
  BenchDb bench;
  bench.Sync([](DbConn& conn) {
    for (uint64_t n = 1; n <= 100; ++n) Incoming(conn, n);
  });
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          auto rows = co_await bench.Db().Run(
              [](DbConn& conn) { return quorvel::LoadRecentMessages(conn, kSession, 16 * 1024); });
          if (!rows || rows->size() != 30) state.SkipWithError("history not read");
        }
      },
      asio::detached);
  io.run();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoadRecentMessages)->UseRealTime();

// The incoming transaction without the hand-off, for comparison.
void BM_IncomingTransactionDirect(benchmark::State& state) {
  BenchDb bench;
  uint64_t n = 0;
  bench.Sync([&](DbConn& conn) {
    for (auto _ : state) {
      if (Status st = Incoming(conn, ++n)) state.SkipWithError(st->Text().c_str());
    }
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IncomingTransactionDirect)->UseRealTime();

// Many coroutines on two I/O threads storing visitor messages at once; each
// iteration is 64 transactions spread over range(0) coroutines.
void BM_IncomingConcurrent(benchmark::State& state) {
  constexpr int kPerIteration = 64;
  const int coroutines = static_cast<int>(state.range(0));
  BenchDb bench;
  std::atomic<uint64_t> next{0};
  for (auto _ : state) {
    asio::io_context io;
    std::atomic<int> left{kPerIteration};
    for (int c = 0; c < coroutines; ++c) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            while (left.fetch_sub(1) > 0) {
              const uint64_t n = ++next;
              Status st = co_await bench.Db().Run([&](DbConn& conn) { return Incoming(conn, n); });
              if (st) state.SkipWithError(st->Text().c_str());
            }
          },
          asio::detached);
    }
    std::thread second([&] { io.run(); });
    io.run();
    second.join();
  }
  state.SetItemsProcessed(state.iterations() * kPerIteration);
}
BENCHMARK(BM_IncomingConcurrent)->Arg(1)->Arg(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
