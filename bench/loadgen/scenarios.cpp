/*
 * Runs the load scenarios and turns each into a list of figures. A scenario starts a fresh relay,
 * spawns coroutines for visitors or backends on a Driver, and lets the calling thread wait on
 * atomic counters that the coroutines raise. CPU time or memory is read before and after the load,
 * and the difference is divided by the work done. Chat and Streams hold their visitors back until
 * they have connected or failed, so that setup stays out of the measured phase. The clients'
 * connect, handshake and send calls give a true value on error, so `Connect || Handshake` reads as
 * "either failed".
 */
#include "scenarios.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "clients.hpp"
#include "driver.hpp"
#include "deployment.hpp"
#include "relay_process.hpp"

namespace quorvel::bench {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

namespace {

// Returns when the target is reached or the deadline passes, without saying which; callers go on
// with what was counted by then, so one stuck visitor cannot hang a scenario. It looks every 10
// ms, so a time measured after it can be longer by about that much.
void WaitUntil(const std::atomic<int64_t>& counter, int64_t target, Clock::time_point deadline) {
  while (counter.load() < target && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Latency samples in microseconds, from every visitor.
class Samples {
 public:
  // Visitors on several driver threads add to the same object, hence the lock.
  void Add(double us) {
    std::lock_guard lock(mu_);
    v_.push_back(us);
  }
  // Sorts in place and takes the element at q times the size, rounded down. Of four samples, 0.5
  // gives index 2, the third smallest; 1.0 would give index 4 and is held to 3, the largest.
  // Without samples the answer is 0.
  double Quantile(double q) {
    std::lock_guard lock(mu_);
    if (v_.empty()) return 0;
    std::sort(v_.begin(), v_.end());
    return v_[std::min(v_.size() - 1, static_cast<size_t>(q * static_cast<double>(v_.size())))];
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return v_.size();
  }

 private:
  std::mutex mu_;
  std::vector<double> v_;
};

double Since(Clock::time_point t) { return Seconds(Clock::now() - t).count(); }

}  // namespace

// Opens the connections in a bounded wave, holds them, and compares the relay's memory before,
// with them open, and after the hold.
std::vector<Figure> RunIdle(const Options& o) {
  std::unique_ptr<Deployment> deployed = Deploy(o.target, o.relay);
  Deployment& relay = *deployed;
  // Gives the relay time to settle, so that memory it takes while starting belongs to the base and
  // not to the connections.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const uint64_t rss_before = relay.Rss();
  std::atomic<int64_t> open{0}, failed{0}, dropped{0};
  {
    Driver driver;
    // At most this many handshakes under way at once.
    constexpr int kWave = 200;
    std::atomic<int64_t> next{0};
    for (int w = 0; w < kWave; ++w) {
      driver.Spawn([&]() -> asio::awaitable<void> {
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        // next++ gives each index to exactly one worker. A worker takes another only when its
        // current handshake has succeeded or failed, and this is what bounds the number under way.
        for (int64_t i; (i = next++) < o.idle_visitors;) {
          // Shared, because the connection outlives this pass: the detached coroutine below holds
          // it until Hold returns.
          auto v = std::make_shared<Visitor>(executor);
          if (co_await v->Connect(relay.Port(), LocalAddress(static_cast<uint64_t>(i))) || co_await v->Handshake()) {
            ++failed;
            continue;
          }
          // Counts handshakes that succeeded and is not lowered when a connection ends later;
          // `dropped` counts those.
          ++open;
          // Keep reading so that pings are answered; count early ends.
          asio::co_spawn(executor, [v, &dropped]() -> asio::awaitable<void> {
            co_await v->Hold();
            ++dropped;
          }, asio::detached);
        }
      });
    }
    WaitUntil(open, o.idle_visitors - failed.load(), Clock::now() + std::chrono::seconds(300));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const uint64_t rss_open = relay.Rss();
    std::printf("idle: %lld connections open, holding %.0f s\n", static_cast<long long>(open.load()), o.idle_hold_seconds);
    std::fflush(stdout);
    std::this_thread::sleep_for(Seconds(o.idle_hold_seconds));
    const uint64_t rss_held = relay.Rss();
    // Memory growth spread over the connections: 100 MiB more for 50,000 of them is 2,097 bytes
    // each, shown as 2.0 KiB.
    const double per_conn = open > 0 ? static_cast<double>(rss_open - rss_before) / static_cast<double>(open) : 0;
    // The figures are built while the driver still lives, so connections that go with it at the
    // end of this scope are not taken for drops. Failed handshakes are added to the drops.
    return {
        {"idle", "connections held through three ping intervals [50,000]", static_cast<double>(open.load()), "", 0, ""},
        {"idle", "dropped during hold", static_cast<double>(dropped.load() + failed.load()), "", 0, ""},
        {"idle", "relay RSS before", static_cast<double>(rss_before) / 1048576.0, "MiB", 0, ""},
        {"idle", "relay RSS with connections", static_cast<double>(rss_open) / 1048576.0, "MiB", 0, ""},
        {"idle", "relay RSS after hold", static_cast<double>(rss_held) / 1048576.0, "MiB", 0, ""},
        {"idle", "RSS per connection [at most 4]", per_conn / 1024.0, "KiB", 0, ""},
    };
  }
}

// Measures the same growth for connections on the internal port, which complete the WebSocket
// upgrade and then only read. They are all spawned at once, without the wave that RunIdle uses.
std::vector<Figure> RunIdleBackends(const Options& o) {
  std::unique_ptr<Deployment> deployed = Deploy(o.target, o.relay);
  Deployment& relay = *deployed;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const uint64_t rss_before = relay.Rss();
  std::atomic<int64_t> open{0}, failed{0};
  Driver driver;
  for (int64_t i = 0; i < o.idle_backends; ++i) {
    driver.Spawn([&, i]() -> asio::awaitable<void> {
      auto ws = std::make_shared<WsStream>(co_await asio::this_coro::executor);
      if (co_await ConnectWs(*ws, relay.InternalPort(), LocalAddress(static_cast<uint64_t>(i)))) {
        ++failed;
        co_return;
      }
      ++open;
      // Reads until the end, answering pings meanwhile.
      boost::beast::flat_buffer buffer;
      boost::system::error_code ec;
      while (!ec) std::tie(ec, std::ignore) = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    });
  }
  WaitUntil(open, o.idle_backends - failed.load(), Clock::now() + std::chrono::seconds(60));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const uint64_t rss_open = relay.Rss();
  const double per_conn = open > 0 ? static_cast<double>(rss_open - rss_before) / static_cast<double>(open) : 0;
  return {
      {"idle backends", "connections held", static_cast<double>(open.load()), "", 0, ""},
      {"idle backends", "refused", static_cast<double>(failed.load()), "", 0, ""},
      {"idle backends", "RSS per connection", per_conn / 1024.0, "KiB", 0, ""},
  };
}

// A closed loop: each worker opens a session, closes it and starts the next until time is up, so
// the load follows what the relay can take.
std::vector<Figure> RunHandshake(const Options& o) {
  std::unique_ptr<Deployment> deployed = Deploy(o.target, o.relay);
  Deployment& relay = *deployed;
  std::atomic<int64_t> done{0}, failed{0}, workers{0};
  const double cpu_before = relay.CpuSeconds();
  const auto start = Clock::now();
  const auto end = start + Seconds(o.handshake_seconds);
  {
    Driver driver;
    std::atomic<uint64_t> next{0};
    for (int w = 0; w < o.handshake_concurrency; ++w) {
      // Raised on this thread before the spawn; done inside the coroutine, the wait below could
      // see 0 before a worker had begun and end the scenario early.
      ++workers;
      driver.Spawn([&]() -> asio::awaitable<void> {
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        while (Clock::now() < end) {
          Visitor v(executor);
          // The shared counter gives each attempt, failed ones included, its own number for
          // LocalAddress.
          if (co_await v.Connect(relay.Port(), LocalAddress(next++)) || co_await v.Handshake()) {
            ++failed;
            continue;
          }
          ++done;
          co_await v.Close();
        }
        --workers;
      });
    }
    while (workers > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Taken after the workers have ended: a handshake begun just before `end` counts in the
  // sessions, and the time it needed counts here.
  const double elapsed = Since(start);
  // Covers the whole phase, closings and failed attempts included, and is spread over the sessions
  // that succeeded: 0.5 s for 2,500 sessions is 200 us each.
  const double cpu = relay.CpuSeconds() - cpu_before;
  return {
      {"handshake", "new sessions per second", static_cast<double>(done) / elapsed, "/s", 0, "keygen+ECDH"},
      {"handshake", "failed handshakes", static_cast<double>(failed), "", 0, ""},
      {"handshake", "relay CPU per session [at most 250]", done > 0 ? cpu / static_cast<double>(done) * 1e6 : 0, "us", 0,
       ""},
  };
}

namespace {

// The results of one Chat call. The caller passes it in by reference, because the mutex inside
// `latency` can be neither copied nor moved.
struct ChatRun {
  double round_trips_per_second = 0;
  double cpu_us_per_round_trip = 0;
  double helper_cpu_us_per_round_trip = 0;
  int64_t failures = 0;
  Samples latency;
};

// N visitors each send a message and wait for the echo, for `seconds`. With
// a fixed rate, each visitor sends on its own schedule and the latency is
// counted from the scheduled moment.
void Chat(const Options& o, Deployment& relay, double seconds, double fixed_rate, ChatRun& run) {
  Driver driver;
  for (int b = 0; b < o.chat_backends; ++b) driver.Spawn(RunEchoBackend(relay.InternalPort()));
  std::atomic<int64_t> ready{0}, finished{0}, round_trips{0}, failures{0};
  std::atomic<bool> go{false};
  Clock::time_point start, end;
  for (int i = 0; i < o.chat_visitors; ++i) {
    driver.Spawn([&, i]() -> asio::awaitable<void> {
      const asio::any_io_executor executor = co_await asio::this_coro::executor;
      Visitor v(executor);
      if (co_await v.Connect(relay.Port(), LocalAddress(static_cast<uint64_t>(i))) || co_await v.Handshake()) {
        // A visitor that could not get in still counts as ready and as finished, or both waits
        // below would run to their deadlines.
        ++failures;
        ++ready;
        ++finished;
        co_return;
      }
      ++ready;
      asio::steady_timer timer(executor);
      // Waiting on a timer leaves the driver's threads free for visitors that are still
      // connecting.
      while (!go) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
      }
      // Each visitor's share of the total rate: 100 visitors at 1,000/s send every 0.1 s each. A
      // rate of 0 gives an interval of 0, which turns the schedule off, and a visitor then sends
      // as soon as its last reply is in.
      const auto interval = std::chrono::duration_cast<Clock::duration>(
          Seconds(fixed_rate > 0 ? o.chat_visitors / fixed_rate : 0));
      // Spread the visitors' schedules over one interval.
      Clock::time_point scheduled = start + interval * i / o.chat_visitors;
      while (Clock::now() < end) {
        // With 100 visitors and an interval of 0.1 s, visitor 25 first sends 25 ms after the
        // start. A moment that has already passed fires the timer at once, so a visitor that fell
        // behind catches up.
        if (interval.count() > 0) {
          timer.expires_at(scheduled);
          co_await timer.async_wait(asio::use_awaitable);
        }
        // On a schedule, a slow reply delays the next send, and that delay must show in the
        // latency. A message planned for 100 ms, sent at 130 and answered at 140 counts as 40 ms;
        // timed from the real send it would be 10.
        const auto sent = interval.count() > 0 ? scheduled : Clock::now();
        if (co_await v.Send("a visitor message of some length")) break;
        Result<std::string> reply = co_await v.Receive();
        if (!reply) {
          ++failures;
          break;
        }
        run.latency.Add(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
        ++round_trips;
        // Steps on from the planned moment and not from now, so delays do not lower the rate that
        // was asked for.
        if (interval.count() > 0) scheduled += interval;
      }
      co_await v.Close();
      ++finished;
    });
  }
  WaitUntil(ready, o.chat_visitors, Clock::now() + std::chrono::seconds(120));
  // Read once the visitors are connected, so that the cost of their handshakes stays out of the
  // figures per round trip.
  const double cpu_before = relay.CpuSeconds();
  const double helper_before = relay.HelperCpuSeconds();
  start = Clock::now();
  end = start + std::chrono::duration_cast<Clock::duration>(Seconds(seconds));
  // Must come after `start` and `end` are written. They are plain variables that the visitors read
  // from other threads, and seeing `go` set is what guarantees that they see these values.
  go = true;
  WaitUntil(finished, o.chat_visitors, end + std::chrono::seconds(30));
  // Includes the replies still awaited at `end` and the closing of the connections, since a
  // visitor counts as finished only after both.
  const double elapsed = Since(start);
  run.round_trips_per_second = static_cast<double>(round_trips) / elapsed;
  // Seconds of CPU spread over the round trips, in microseconds: 2 s for 20,000 is 100 us. With no
  // round trips it is 0 instead of a division by zero.
  run.cpu_us_per_round_trip =
      round_trips > 0 ? (relay.CpuSeconds() - cpu_before) / static_cast<double>(round_trips) * 1e6 : 0;
  run.helper_cpu_us_per_round_trip =
      round_trips > 0 ? (relay.HelperCpuSeconds() - helper_before) / static_cast<double>(round_trips) * 1e6 : 0;
  run.failures = failures;
}

}  // namespace

// Runs Chat once as fast as replies allow and once at a fixed rate, on separate deployments, so
// that the second does not begin with messages stored by the first. The block scope stops the
// first deployment before the second starts.
std::vector<Figure> RunChat(const Options& o) {
  std::vector<Figure> figures;
  {
    std::unique_ptr<Deployment> deployed = Deploy(o.target, o.relay);
    Deployment& relay = *deployed;
    ChatRun run;
    Chat(o, relay, o.chat_seconds, 0, run);
    figures.push_back({"chat", "round trips per second [at least 8,000]", run.round_trips_per_second, "/s", 0,
                       "bare WebSocket echo"});
    // Samples are in microseconds, so dividing by 1,000 gives milliseconds.
    figures.push_back({"chat", "latency p50", run.latency.Quantile(0.5) / 1000, "ms", 0, ""});
    figures.push_back({"chat", "latency p90", run.latency.Quantile(0.9) / 1000, "ms", 0, ""});
    figures.push_back({"chat", "latency p99", run.latency.Quantile(0.99) / 1000, "ms", 0, ""});
    figures.push_back({"chat", "latency max", run.latency.Quantile(1.0) / 1000, "ms", 0, ""});
    figures.push_back({"chat", "relay CPU per round trip [at most 100]", run.cpu_us_per_round_trip, "us", 0, ""});
    // 80 us per round trip make 0.08 s per 1,000: times 1,000 round trips, divided by a million
    // microseconds per second.
    figures.push_back({"chat", "relay CPU per 1,000 round trips", run.cpu_us_per_round_trip / 1000, "s", 0, ""});
    if (o.target != "sqlite") {
      figures.push_back({"chat", "PostgreSQL, Redis and nginx CPU per round trip", run.helper_cpu_us_per_round_trip,
                         "us", 0, ""});
    }
    figures.push_back({"chat", "failures", static_cast<double>(run.failures), "", 0, ""});
  }
  // A value of 0 leaves out the paced run and its deployment altogether.
  if (o.fixed_seconds > 0) {
    std::unique_ptr<Deployment> deployed = Deploy(o.target, o.relay);
    Deployment& relay = *deployed;
    ChatRun run;
    Chat(o, relay, o.fixed_seconds, o.fixed_rate, run);
    // The rate is cut to a whole number for the name: 1000.0 becomes "fixed 1000/s".
    const std::string name = "fixed " + std::to_string(static_cast<int>(o.fixed_rate)) + "/s";
    figures.push_back({name, "round trips per second", run.round_trips_per_second, "/s", 0, ""});
    figures.push_back({name, "latency p50", run.latency.Quantile(0.5) / 1000, "ms", 0, ""});
    figures.push_back({name, "latency p99", run.latency.Quantile(0.99) / 1000, "ms", 0, ""});
    figures.push_back({name, "latency max", run.latency.Quantile(1.0) / 1000, "ms", 0, ""});
  }
  return figures;
}

std::vector<Figure> RunTail(const Options& o) {
  // Chat takes the number of visitors from its options, so a copy with that field replaced is
  // enough to run it with tail_visitors.
  Options few = o;
  few.chat_visitors = o.tail_visitors;
  std::unique_ptr<Deployment> deployed = Deploy(o.target, o.relay);
  ChatRun run;
  Chat(few, *deployed, o.tail_seconds, 0, run);
  // Kept in a variable because the ratio below divides by it; without samples it is 0, and the
  // ratio is then given as 0 too.
  const double p50 = run.latency.Quantile(0.5) / 1000;
  const double p99 = run.latency.Quantile(0.99) / 1000;
  const std::string name = "tail, " + std::to_string(o.tail_visitors) + " visitors";
  return {
      {name, "round trips per second", run.round_trips_per_second, "/s", 0, ""},
      {name, "latency p50", p50, "ms", 0, ""},
      {name, "latency p99", p99, "ms", 0, ""},
      {name, "latency max [under 50]", run.latency.Quantile(1.0) / 1000, "ms", 0, ""},
      {name, "p99 / p50 [at most 3]", p50 > 0 ? p99 / p50 : 0, "x", 0, ""},
      {name, "relay CPU per round trip", run.cpu_us_per_round_trip, "us", 0, ""},
      {name, "failures", static_cast<double>(run.failures), "", 0, ""},
  };
}

// Works in two stages on one deployment: sessions are first filled through an echo backend, then
// 32 workers resume them over and over and read the stored messages back.
std::vector<Figure> RunHistory(const Options& o) {
  std::unique_ptr<Deployment> deployed = Deploy(o.target, o.relay);
  Deployment& relay = *deployed;
  // Sized up front, so that coroutines on different threads can each write their own element
  // without a lock and no growth moves the strings.
  std::vector<std::string> ids(static_cast<size_t>(o.history_sessions));
  std::atomic<int64_t> prepared{0}, resumed{0}, failed{0}, workers{0};
  Driver driver;
  driver.Spawn(RunEchoBackend(relay.InternalPort()));
  // Each session gets 15 messages and 15 replies: 30 stored.
  for (int i = 0; i < o.history_sessions; ++i) {
    driver.Spawn([&, i]() -> asio::awaitable<void> {
      const asio::any_io_executor executor = co_await asio::this_coro::executor;
      Visitor v(executor);
      if (co_await v.Connect(relay.Port(), LocalAddress(static_cast<uint64_t>(i))) || co_await v.Handshake()) {
        ++failed;
        // Counted as prepared although it failed, so that the wait below does not run to its
        // deadline.
        ++prepared;
        co_return;
      }
      for (int m = 0; m < 15; ++m) {
        if (co_await v.Send("history message") || !(co_await v.Receive())) break;
      }
      // Stored before `prepared` is raised, because the calling thread waits for that count before
      // it starts the workers that read the ids.
      ids[static_cast<size_t>(i)] = v.SessionId();
      co_await v.Close();
      ++prepared;
    });
  }
  WaitUntil(prepared, o.history_sessions, Clock::now() + std::chrono::seconds(120));
  // Read after the filling stage, whose cost would otherwise be charged to the resumptions.
  const double cpu_before = relay.CpuSeconds();
  const auto start = Clock::now();
  const auto end = start + Seconds(o.history_seconds);
  std::atomic<uint64_t> next{0};
  for (int w = 0; w < 32; ++w) {
    ++workers;
    driver.Spawn([&]() -> asio::awaitable<void> {
      const asio::any_io_executor executor = co_await asio::this_coro::executor;
      while (Clock::now() < end) {
        const uint64_t n = next++;
        Visitor v(executor);
        // Takes the sessions in rotation: with 20 of them, attempt 45 resumes number 5. With fewer
        // sessions than workers, several connections can resume the same session at once.
        if (co_await v.Connect(relay.Port(), LocalAddress(n)) || co_await v.Handshake(ids[n % ids.size()])) {
          ++failed;
          continue;
        }
        bool ok = true;
        // Only a session whose 30 messages all arrive counts as resumed; the first failed receive
        // stops the reading and makes it a failure.
        for (int m = 0; m < 30 && ok; ++m) ok = (co_await v.Receive()).Ok();
        if (ok) ++resumed; else ++failed;
        co_await v.Close();
      }
      --workers;
    });
  }
  while (workers > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const double elapsed = Since(start);
  const double cpu = relay.CpuSeconds() - cpu_before;
  return {
      {"history", "resumed sessions per second (30 messages each)", static_cast<double>(resumed) / elapsed, "/s", 0, ""},
      {"history", "relay CPU per resumption [at most 400]", resumed > 0 ? cpu / static_cast<double>(resumed) * 1e6 : 0,
       "us", 0, ""},
      {"history", "failures", static_cast<double>(failed), "", 0, ""},
  };
}

namespace {

// A visitor as people are: ten round trips a second until `end`, each
// latency into `latency`. Probes start `offset` into the period, so that
// they do not all send in the same instant.
asio::awaitable<void> Probe(uint16_t port, uint64_t address, Clock::duration offset, Clock::time_point end,
                            Samples& latency, std::atomic<int64_t>& failures) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  Visitor v(executor);
  if (co_await v.Connect(port, LocalAddress(address)) || co_await v.Handshake()) {
    ++failures;
    co_return;
  }
  asio::steady_timer timer(executor);
  // The first send comes `offset` plus one full period after this point: with an offset of 15 ms,
  // after 115 ms.
  auto next = Clock::now() + offset;
  while (Clock::now() < end) {
    // Steps on from the plan, so a slow reply shortens the next pause and does not push later
    // sends back. After a reply slower than 100 ms the timer fires at once.
    next += std::chrono::milliseconds(100);
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    // Timed from the actual send, unlike the paced visitors in Chat, so a late timer in the
    // generator is not charged to the relay.
    const auto sent = Clock::now();
    if (co_await v.Send("a probe message")) break;
    if (!(co_await v.Receive())) {
      ++failures;
      break;
    }
    latency.Add(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
  }
  co_await v.Close();
}

// Sends messages of `size` bytes (echoed back as replies as long) within the
// rate limit and never reads; when the relay lets it go, comes back.
asio::awaitable<void> Staller(uint16_t port, size_t size, Clock::time_point end, std::atomic<int64_t>& connections) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const std::string big(size, 's');
  asio::steady_timer timer(executor);
  while (Clock::now() < end) {
    Visitor v(executor);
    // Counts attempts, so one that fails to connect or to shake hands adds to the figure too.
    ++connections;
    // The same number each time, so the relay sees the same address come back. Flooder uses 3 and
    // the probes count from 10, which keeps the three apart.
    if (co_await v.Connect(port, LocalAddress(2)) || co_await v.Handshake()) continue;
    while (Clock::now() < end) {
      // Nothing here calls Receive, so replies stay unread. A failed send leaves the inner loop,
      // and the outer one connects afresh if time remains.
      if (co_await v.Send(big)) break;
      // Holds the pace to at most some 16 messages a second.
      timer.expires_after(std::chrono::milliseconds(60));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
}

// Sends as fast as it can; closed at the rate limit, it comes back.
asio::awaitable<void> Flooder(uint16_t port, Clock::time_point end, std::atomic<int64_t>& connections) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  while (Clock::now() < end) {
    Visitor v(executor);
    ++connections;
    if (co_await v.Connect(port, LocalAddress(3)) || co_await v.Handshake()) continue;
    while (Clock::now() < end) {
      // There is no pause and no wait for a reply; the loop ends with the first failed send or
      // when time is up.
      if (co_await v.Send("flood")) break;
    }
  }
}

}  // namespace

// Compares the latency of steady probes when they have the relay to themselves with their latency
// beside hostile peers. It starts a single relay process of its own and does not look at the
// target in the options.
std::vector<Figure> RunFairness(const Options& o) {
  // The relay's own limits per visitor: they are part of what keeps the
  // others' latency.
  RelayProcess relay(o.relay, FreePort(), FreePort(), {}, true);
  Driver driver;
  Driver hostile{Driver::Idle{}};
  driver.Spawn(RunEchoBackend(relay.InternalPort()));
  std::atomic<int64_t> failures{0}, stalls{0}, floods{0};
  // Windows alone and beside the hostile peers take turns, so that a slow
  // spell of the machine falls on each alike: alone, beside a visitor that
  // never reads (sending ordinary messages) and one that floods, alone, and
  // beside the same pair with the non-reader sending 64 KiB messages.
  constexpr int kWindows = 8;
  // The total time is divided among the windows: 4 s give eight of 0.5 s.
  const auto span = std::chrono::duration_cast<Clock::duration>(Seconds(o.fairness_seconds / kWindows));
  constexpr int kProbes = 20;
  // Spreads the 20 probes evenly over the 100 ms period in steps of 5 ms, so probe 3 gets 15 ms.
  // Multiplying before dividing keeps the whole-number arithmetic exact.
  const auto offset = [=](int p) { return std::chrono::milliseconds(100) * p / kProbes; };

  Samples alone;
  Samples beside;
  Samples beside_heavy;
  // Runs on across the windows, so each probe gets a number of its own, above the 2 and 3 of the
  // hostile peers.
  uint64_t address = 10;
  for (int w = 0; w < kWindows; ++w) {
    const Clock::time_point end = Clock::now() + span;
    Samples* samples = &alone;
    // Windows 0, 2, 4 and 6 are for the probes alone; 1 and 5 add the peers with ordinary
    // messages, and 3 and 7 with large ones.
    if (w % 2 == 1) {
      const bool heavy = w % 4 == 3;
      samples = heavy ? &beside_heavy : &beside;
      // Setting NO_STALL or NO_FLOOD in the environment, even to nothing, leaves that peer out, so
      // the effect of the other can be seen by itself.
      if (!std::getenv("NO_STALL")) hostile.Spawn(Staller(relay.Port(), heavy ? 64 * 1024 : 200, end, stalls));
      if (!std::getenv("NO_FLOOD")) hostile.Spawn(Flooder(relay.Port(), end, floods));
    }
    for (int p = 0; p < kProbes; ++p) {
      driver.Spawn(Probe(relay.Port(), address++, offset(p), end, *samples, failures));
    }
    // The extra half second gives probes and hostile peers time to finish what they began before
    // `end`, so that they do not press on the next window.
    std::this_thread::sleep_until(end + std::chrono::milliseconds(500));
  }

  const double p99_alone = alone.Quantile(0.99) / 1000;
  // Both sides are in milliseconds. If the quiet windows gave no samples there is nothing to
  // compare with, and the ratio is 0.
  const auto ratio = [&](Samples& s) { return p99_alone > 0 ? s.Quantile(0.99) / 1000 / p99_alone : 0; };
  std::vector<Figure> figures;
  const auto add = [&](const std::string& what, Samples& s) {
    figures.push_back({"fairness", "probe round trips " + what, static_cast<double>(s.Size()), "", 0, ""});
    figures.push_back({"fairness", "probe latency p50 " + what, s.Quantile(0.5) / 1000, "ms", 0, ""});
    figures.push_back({"fairness", "probe latency p99 " + what, s.Quantile(0.99) / 1000, "ms", 0, ""});
    figures.push_back({"fairness", "probe latency max " + what, s.Quantile(1) / 1000, "ms", 0, ""});
  };
  add("alone", alone);
  add("beside a non-reader and a flooder", beside);
  add("beside them, the non-reader sending 64 KiB messages", beside_heavy);
  figures.push_back({"fairness", "p99 beside the non-reader and the flooder / p99 alone [at most 2]", ratio(beside),
                     "x", 0, ""});
  figures.push_back({"fairness", "p99 beside them with 64 KiB messages / p99 alone", ratio(beside_heavy), "x", 0, ""});
  figures.push_back({"fairness", "connections of the non-reader (let go and back)", static_cast<double>(stalls), "", 0, ""});
  figures.push_back({"fairness", "connections of the flooder (closed and back)", static_cast<double>(floods), "", 0, ""});
  figures.push_back({"fairness", "probe failures", static_cast<double>(failures), "", 0, ""});
  return figures;
}

namespace {

// What one relay did in the streams scenario: plain round trips first, then
// streamed replies, each phase measured on its own.
struct StreamsRun {
  double round_trips_per_second = 0;
  double cpu_us_per_round_trip = 0;
  double deltas_per_second = 0;
  double streamed_per_second = 0;
  double cpu_us_per_delta = 0;
  double cpu_us_per_streamed = 0;
  // Round trips and streamed replies together, the divisor for the delivered events per reply.
  int64_t replies = 0;
  int64_t delivered_events = 0;
  int64_t failures = 0;
  // Final replies whose text is not what their deltas added up to.
  int64_t unlike_deltas = 0;
  // Delta frames not numbered one above the connection's previous delta.
  int64_t misnumbered = 0;
};

// Reads one streamed reply: deltas until the final reply, which must carry
// their stream's tag and the text they add up to.
asio::awaitable<Status> ReceiveStreamed(Visitor& v, uint64_t& last_delta, std::atomic<int64_t>& deltas,
                                        StreamsRun& run, std::mutex& mu) {
  // What the final reply is compared with: the text gathered so far and the tag of the stream.
  std::string text, tag;
  while (true) {
    Result<ReceivedFrame> frame = co_await v.ReceiveFrame();
    if (!frame) co_return frame.Err();
    switch (frame->kind) {
      case ReceivedFrame::Kind::kLine:
        // Frames of this kind play no part in the comparison.
        continue;
      case ReceivedFrame::Kind::kDelta: {
        ++deltas;
        // The expected number is the last one plus one. After a gap the count goes on from the
        // number received, so one gap is counted once: after 4, a 7 is misnumbered and 8 is right
        // again.
        if (frame->seq_num != ++last_delta) {
          // The totals in `run` are plain integers shared by visitors on several threads.
          std::lock_guard lock(mu);
          ++run.misnumbered;
          last_delta = frame->seq_num;
        }
        // Only the first delta sets the tag; the final reply must carry the same one.
        if (tag.empty()) tag = frame->stream;
        // A replacing delta discards what was gathered: "Hel", "lo" and then a replacing "Hi"
        // leave "Hi".
        text = frame->replace ? frame->text : text + frame->text;
        continue;
      }
      case ReceivedFrame::Kind::kReply:
        // Without a delta before it the tag is still empty, so such a reply counts as unlike
        // whatever its text is.
        if (frame->stream.empty() || frame->stream != tag || frame->text != text) {
          std::lock_guard lock(mu);
          ++run.unlike_deltas;
        }
        // A reply that differs is counted but still ends the call with success, so the visitor
        // keeps up its load.
        co_return std::nullopt;
    }
  }
}

// N visitors that asked for streamed replies, on one relay with `backends`
// streaming backends: a phase of plain round trips, then one of streamed
// replies, each visitor in a closed loop.
void Streams(const Options& o, Deployment& relay, bool events, StreamsRun& run) {
  Driver driver;
  std::atomic<int64_t> delivered{0};
  for (int b = 0; b < o.chat_backends; ++b) {
    driver.Spawn(RunStreamingBackend(relay.InternalPort(), o.stream_deltas, events, delivered));
  }
  constexpr int kPhases = 2;  // round trips, then streamed replies
  std::atomic<int64_t> ready{0}, round_trips{0}, streamed{0}, deltas{0}, failures{0};
  // One counter for each phase, so that the end of the first cannot be taken for the end of the
  // second.
  std::array<std::atomic<int64_t>, kPhases> finished{};
  // At -1 it holds back every visitor, even from phase 0, until `measure` opens that phase.
  std::atomic<int> phase{-1};
  std::array<Clock::time_point, kPhases> ends{};
  std::mutex mu;
  for (int i = 0; i < o.chat_visitors; ++i) {
    driver.Spawn([&, i]() -> asio::awaitable<void> {
      const asio::any_io_executor executor = co_await asio::this_coro::executor;
      Visitor v(executor);
      bool ok = !(co_await v.Connect(relay.Port(), LocalAddress(static_cast<uint64_t>(i))) ||
                  co_await v.AskFeatures("stream") || co_await v.Handshake());
      // A visitor that failed still goes through the phases, sending nothing, because `ready` and
      // both `finished` counts must reach the number of visitors for the waits to end early.
      if (!ok) ++failures;
      ++ready;
      asio::steady_timer timer(executor);
      // Kept for the life of the connection, since delta numbers run on from one streamed reply to
      // the next.
      uint64_t last_delta = 0;
      for (int p = 0; p < kPhases; ++p) {
        while (phase < p) {
          timer.expires_after(std::chrono::milliseconds(5));
          co_await timer.async_wait(asio::use_awaitable);
        }
        // Once `ok` is false it stays so, which ends this loop, skips the next phase's and counts
        // the failure once. n gives the visitor's streamed requests different texts within the
        // phase.
        for (uint64_t n = 1; ok && Clock::now() < ends[p]; ++n) {
          if (p == 0) {
            ok = !(co_await v.Send("a visitor message of some length")) && (co_await v.Receive()).Ok();
            if (ok) ++round_trips;
          } else {
            ok = !(co_await v.Send(std::string(kStreamRequest) + std::to_string(n))) &&
                 !(co_await ReceiveStreamed(v, last_delta, deltas, run, mu));
            if (ok) ++streamed;
          }
          if (!ok) ++failures;
        }
        ++finished[p];
      }
      co_await v.Close();
    });
  }
  WaitUntil(ready, o.chat_visitors, Clock::now() + std::chrono::seconds(120));
  // Opens phase `p`, waits until the visitors are through with it, and works out its rate and CPU
  // cost from how far `done` rose meanwhile.
  const auto measure = [&](int p, const std::atomic<int64_t>& done, double& per_second, double& cpu_us) {
    const double cpu_before = relay.CpuSeconds();
    const int64_t before = done;
    const auto start = Clock::now();
    ends[p] = start + std::chrono::duration_cast<Clock::duration>(Seconds(o.stream_seconds));
    // Set after ends[p], which is not atomic: visitors read it once they see the new phase. The
    // previous phase has been waited for by then, so the two loads do not mix unless that wait
    // reached its deadline.
    phase = p;
    WaitUntil(finished[p], o.chat_visitors, ends[p] + std::chrono::seconds(30));
    const double elapsed = Since(start);
    // Only the rise within this phase counts, together with the replies that came after its end.
    const int64_t count = done - before;
    per_second = static_cast<double>(count) / elapsed;
    cpu_us = count > 0 ? (relay.CpuSeconds() - cpu_before) / static_cast<double>(count) * 1e6 : 0;
  };
  measure(0, round_trips, run.round_trips_per_second, run.cpu_us_per_round_trip);
  // Deltas are counted by a second counter beside the replies, so their rate needs its own
  // starting point around the same phase.
  const int64_t deltas_before = deltas;
  const auto stream_start = Clock::now();
  measure(1, streamed, run.streamed_per_second, run.cpu_us_per_streamed);
  run.deltas_per_second = static_cast<double>(deltas - deltas_before) / Since(stream_start);
  // Divides by the number of deltas asked for per reply: 5,000 us per streamed reply with 50
  // deltas is 100 us. The cost of the request and the final reply is included in that.
  run.cpu_us_per_delta = run.cpu_us_per_streamed / o.stream_deltas;
  run.replies = round_trips + streamed;
  run.delivered_events = delivered;
  run.failures = failures;
}

}  // namespace

// Runs the same load twice, with the backend's events off and then on, and reports both runs and
// their ratios.
std::vector<Figure> RunStreams(const Options& o) {
  // Indexed with the bool itself: false is 0 and true is 1.
  std::array<StreamsRun, 2> runs;  // events off, on
  for (const bool events : {false, true}) {
    // Each run gets a fresh deployment, stopped before the next starts, so the second does not
    // carry the stored messages or used memory of the first.
    std::unique_ptr<Deployment> deployed = Deploy(o.target, o.relay);
    Streams(o, *deployed, events, runs[events]);
  }
  const std::string name = "streams, " + std::to_string(o.chat_visitors) + " visitors, " +
                           std::to_string(o.stream_deltas) + " deltas";
  // Gives 0 where the divisor is 0, as after a run without a single completed reply.
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
  std::vector<Figure> figures;
  for (const bool events : {false, true}) {
    const StreamsRun& r = runs[events];
    const std::string when = events ? ", events on" : ", events off";
    figures.push_back({name, "round trips per second" + when, r.round_trips_per_second, "/s", 0, ""});
    figures.push_back({name, "relay CPU per round trip" + when, r.cpu_us_per_round_trip, "us", 0, ""});
    figures.push_back({name, "deltas per second" + when, r.deltas_per_second, "/s", 0, ""});
    figures.push_back({name, "streamed replies per second" + when, r.streamed_per_second, "/s", 0, ""});
    figures.push_back({name, "relay CPU per streamed reply (deltas and final)" + when, r.cpu_us_per_streamed, "us",
                       0, ""});
    figures.push_back({name, "relay CPU per delta (a streamed reply's / its deltas)" + when, r.cpu_us_per_delta,
                       "us", 0, ""});
    // What a streamed reply costs beyond the round trip it stands in for
    // (a visitor message and a stored reply), spread over its deltas.
    const double beyond = (r.cpu_us_per_streamed - r.cpu_us_per_round_trip) / o.stream_deltas;
    // With 5,000 us per streamed reply, 1,000 us per round trip and 50 deltas this is 4,000 / 50 =
    // 80 us, and the next figure shows it as 8 % of a round trip.
    figures.push_back({name, "relay CPU per delta beyond a round trip" + when, beyond, "us", 0, ""});
    figures.push_back({name, "CPU per delta beyond a round trip, of a round trip's" + when,
                       100 * ratio(beyond, r.cpu_us_per_round_trip), "%", 0, ""});
  }
  const StreamsRun& off = runs[false];
  const StreamsRun& on = runs[true];
  // A percentage in which 100 means no difference: 110 us with events on against 100 us with them
  // off gives 110 %.
  figures.push_back({name, "relay CPU per round trip, events on / off",
                     100 * ratio(on.cpu_us_per_round_trip, off.cpu_us_per_round_trip), "%", 0, ""});
  figures.push_back({name, "relay CPU per delta, events on / off",
                     100 * ratio(on.cpu_us_per_delta, off.cpu_us_per_delta), "%", 0, ""});
  // Divided by the plain and the streamed replies together, as the backends run with events on
  // through both phases.
  figures.push_back({name, "delivered events per reply, events on",
                     ratio(static_cast<double>(on.delivered_events), static_cast<double>(on.replies)), "", 0, ""});
  figures.push_back({name, "delivered events, events off", static_cast<double>(off.delivered_events), "", 0, ""});
  // This figure and the two after it add up both runs, so a single irregular reply in either keeps
  // them from being 0.
  figures.push_back({name, "final replies unlike their deltas",
                     static_cast<double>(off.unlike_deltas + on.unlike_deltas), "", 0, ""});
  figures.push_back({name, "delta frames misnumbered", static_cast<double>(off.misnumbered + on.misnumbered), "",
                     0, ""});
  figures.push_back({name, "failures", static_cast<double>(off.failures + on.failures), "", 0, ""});
  return figures;
}

}  // namespace quorvel::bench
