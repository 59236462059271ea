// Soak run: visitors connect, open or resume a session, chat a little and
// leave (with a close frame or by dropping the connection) over and over,
// for a bounded time, while the relay's resident memory is sampled every
// 10 s. Prints the samples and the memory slope after warm-up.
//
//   build/bench/soak [--relay build/quorvel] [--minutes M | --seconds S] [--workers W]
//   build-asan/bench/soak --in-process --seconds 60
//
// With --in-process the relay runs inside this program and is taken down in
// order at the end; built with AddressSanitizer, its leak checker then
// reports anything left over at exit and fails the run.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../loadgen/clients.hpp"
#include "../loadgen/driver.hpp"
#include "../loadgen/relay_process.hpp"
#include "in_process_relay.hpp"

using namespace quorvel;
using namespace quorvel::bench;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  std::string relay = "build/quorvel";
  double seconds = 600;
  int workers = 64;
  bool in_process = false;
};

// A session that can be resumed, with how many messages it has stored.
struct KnownSession {
  std::string id;
  int stored = 0;
};

// Sessions nobody is using right now; each is taken by one visitor at a time.
class SessionPool {
 public:
  std::optional<KnownSession> Take() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return std::nullopt;
    KnownSession s = std::move(free_.back());
    free_.pop_back();
    return s;
  }
  void Give(KnownSession s) {
    std::lock_guard lock(mu_);
    if (free_.size() < kKept) free_.push_back(std::move(s));
  }

 private:
  static constexpr size_t kKept = 2000;
  std::mutex mu_;
  std::vector<KnownSession> free_;
};

struct Counters {
  std::atomic<int64_t> sessions{0}, resumed{0}, round_trips{0}, failures{0}, running{0};
};

// One visitor after another until `stop`: every third resumes a known
// session and reads its replayed history first; each chats one to five
// round trips; every fourth leaves without a close frame.
asio::awaitable<void> Churn(uint16_t port, int worker, SessionPool& pool, Counters& c, const std::atomic<bool>& stop) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  for (uint64_t n = static_cast<uint64_t>(worker); !stop; n += 1000) {
    Visitor v(executor);
    std::optional<KnownSession> known = n % 3 == 0 ? pool.Take() : std::nullopt;
    KnownSession session = known.value_or(KnownSession{});
    if (co_await v.Connect(port, LocalAddress(n)) || co_await v.Handshake(session.id)) {
      ++c.failures;
      continue;
    }
    session.id = v.SessionId();
    bool ok = true;
    for (int i = 0; ok && i < std::min(session.stored, 30); ++i) ok = (co_await v.Receive()).Ok();
    const int chats = 1 + static_cast<int>(n % 5);
    for (int i = 0; ok && i < chats; ++i) {
      const std::string text = "soak message " + std::to_string(n) + "/" + std::to_string(i);
      if (co_await v.Send(text)) {
        ok = false;
        break;
      }
      Result<std::string> reply = co_await v.Receive();
      ok = reply && *reply == text;
      if (ok) {
        ++c.round_trips;
        session.stored += 2;
      }
    }
    if (!ok) {
      ++c.failures;
      continue;
    }
    ++c.sessions;
    if (known) ++c.resumed;
    if (n % 4 != 0) co_await v.Close();
    pool.Give(std::move(session));
  }
}

int Run(const Options& o) {
  RaiseFileLimit();
  std::unique_ptr<InProcessRelay> in_process;
  std::unique_ptr<RelayProcess> child;
  uint16_t port = 0, internal_port = 0;
  if (o.in_process) {
    in_process = std::make_unique<InProcessRelay>();
    port = in_process->Port();
    internal_port = in_process->InternalPort();
  } else {
    child = std::make_unique<RelayProcess>(o.relay, FreePort(), FreePort());
    port = child->Port();
    internal_port = child->InternalPort();
  }
  const auto rss = [&] { return child ? child->Rss() : ResidentBytes("self"); };

  SessionPool pool;
  Counters c;
  std::atomic<bool> stop{false};
  std::vector<std::pair<double, double>> samples;  // seconds, KiB
  {
    Driver driver;
    driver.Spawn(RunEchoBackend(internal_port));
    for (int w = 0; w < o.workers; ++w) {
      ++c.running;
      driver.Spawn([&, w]() -> asio::awaitable<void> {
        co_await Churn(port, w, pool, c, stop);
        --c.running;
      });
    }
    std::printf("%s relay, %d visitors at a time, %.0f s\n", o.in_process ? "in-process" : "child", o.workers, o.seconds);
    std::printf("%8s %10s %10s %10s %12s %9s\n", "seconds", "RSS MiB", "sessions", "resumed", "round trips", "failures");
    const auto start = Clock::now();
    for (int tick = 0;; ++tick) {
      const double t = std::chrono::duration<double>(Clock::now() - start).count();
      const double kib = static_cast<double>(rss()) / 1024.0;
      samples.emplace_back(t, kib);
      std::printf("%8.0f %10.1f %10lld %10lld %12lld %9lld\n", t, kib / 1024.0, static_cast<long long>(c.sessions.load()),
                  static_cast<long long>(c.resumed.load()), static_cast<long long>(c.round_trips.load()),
                  static_cast<long long>(c.failures.load()));
      std::fflush(stdout);
      if (t >= o.seconds) break;
      std::this_thread::sleep_until(start + std::chrono::seconds(10 * (tick + 1)));
    }
    stop = true;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (c.running > 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (c.running > 0) std::printf("%lld visitors were still waiting at the end\n", static_cast<long long>(c.running.load()));
  }
  // Let the relay see the backend go before it is taken down.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // Least-squares slope of the samples after the first fifth of the run.
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& [x, y] : samples) {
    if (x < o.seconds / 5) continue;
    n += 1, sx += x, sy += y, sxx += x * x, sxy += x * y;
  }
  const double slope = n >= 2 ? (n * sxy - sx * sy) / (n * sxx - sx * sx) * 60 : 0;
  std::printf("\nRSS %.1f MiB at the start, %.1f MiB at the end; slope after warm-up %.1f KiB/min\n",
              samples.front().second / 1024, samples.back().second / 1024, slope);
  std::printf("%lld sessions (%lld resumed), %lld round trips, %lld failures\n", static_cast<long long>(c.sessions.load()),
              static_cast<long long>(c.resumed.load()), static_cast<long long>(c.round_trips.load()),
              static_cast<long long>(c.failures.load()));
  return c.failures > 0 || c.running > 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--relay" && i + 1 < argc) {
      o.relay = argv[++i];
    } else if (arg == "--minutes" && i + 1 < argc) {
      o.seconds = std::stod(argv[++i]) * 60;
    } else if (arg == "--seconds" && i + 1 < argc) {
      o.seconds = std::stod(argv[++i]);
    } else if (arg == "--workers" && i + 1 < argc) {
      o.workers = std::stoi(argv[++i]);
    } else if (arg == "--in-process") {
      o.in_process = true;
    } else {
      std::fprintf(stderr, "usage: soak [--relay PATH] [--minutes M | --seconds S] [--workers W] [--in-process]\n");
      return 2;
    }
  }
  return Run(o);
}
