/*
 * Ties the board, the console and the two listeners together and takes them through start, service
 * and shutdown. The constructor only wires routes and channel handlers; Start opens the store,
 * creates the runtime and binds the ports, and Run and Executor need the runtime it made. Shutdown
 * is a chain of steps on the main loop, from BeginShutdown through a polling timer to
 * FinishShutdown, whose exit code Run returns. Handlers and coroutines refer back to the Relay
 * without owning it, so the loops have to stop before its members go.
 */
#include "server/relay/relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/relay/metrics_page.hpp"
#include "server/relay/routes.hpp"
#include "server/relay/ws_console_conn.hpp"
#include "server/relay/ws_internal_conn.hpp"
#include "server/relay/ws_web_conn.hpp"

namespace quorvel {

// Initialisation follows the order of declaration in the class: config_ is complete before assets_
// reads from it, and board_ exists before console_ is given its logger and metrics. The body reads
// config_, because the parameters have been moved from.
Relay::Relay(RelayConfig config, quorvel::Logger logger, AssetFS assets)
    : config_(std::move(config)),
      assets_(std::move(assets), config_.AssetsUrl, config_.CustomCSS),
      board_(std::move(logger), config_.Limits),
      console_(config_.Console, config_.Proxies, board_.Logger(), board_.Metrics()) {
  board_.SetAwayText(config_.AwayText);
  board_.Metrics().StartTime =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

  // Passed as callables, so that readiness and metrics are read when a page is asked for and not
  // while the relay is being built.
  AddInternalRoutes(internal_listener_.router,
                    OperatorPages{[this] { return board_.Readiness().NotReady(board_.ShuttingDown()); },
                                  [this] { return MetricsText(board_); }});
  console_.Connect(
      [this](std::shared_ptr<WSEventConn> conn, std::string name, std::string sign_in,
             std::function<bool(bool)> signed_in) {
        ServeConsoleChannel(board_, std::move(conn), std::move(name), std::move(sign_in), std::move(signed_in));
      },
      [this](const std::string& sign_in) { board_.SignedOut(sign_in); });
  AddConsoleRoutes(internal_listener_.router, console_);
  internal_listener_.channel = [this](std::shared_ptr<WSEventConn> conn, std::string_view target) {
    ServeBackendChannel(board_, std::move(conn), target);
  };
  internal_listener_.behavior = config_.Timing.Over(kBackendBehavior);
  // Points into board_, which is declared before the listeners and so outlives them.
  internal_listener_.traffic = &board_.Metrics().BackendTraffic;
  internal_listener_.timing = config_.Http;
  internal_listener_.logger = board_.Logger();
  internal_listener_.upgrade_failure_record = "upgrade internal error";

  AddPublicRoutes(public_listener_.router, assets_);
  public_listener_.channel = [this](std::shared_ptr<WSEventConn> conn, std::string_view) {
    ServeVisitorChannel(board_, std::move(conn));
  };
  public_listener_.behavior = config_.Timing.Over(kVisitorBehavior);
  public_listener_.traffic = &board_.Metrics().VisitorTraffic;
  public_listener_.allowed_origins = config_.AllowedOrigins;
  public_listener_.trusted_proxies = config_.Proxies;
  public_listener_.timing = config_.Http;
  public_listener_.logger = board_.Logger();
  public_listener_.upgrade_failure_record = "upgrade error";
}

// runtime_ is null when Start was not called or failed at the store; then there is no loop to stop
// and no Run to wait for.
Relay::~Relay() {
  if (runtime_) {
    runtime_->Stop();
    std::unique_lock lock(run_mu_);
    // Passes at once when Run never began or has already returned.
    run_done_.wait(lock, [this] { return !running_; });
  }
  // The timer is tied to the runtime's main context. Left to the implicit destruction it would go
  // after runtime_, which is declared later.
  shutdown_timer_.reset();
  // A password check under way answers to its connection's loop, which
  // must still exist.
  console_.Drain();
  // With every loop stopped, nothing of it runs meanwhile.
  board_.Teardown();
  // Coroutines still suspended are destroyed here, while config_, board_ and the listeners they
  // refer to still exist.
  runtime_.reset();
}

// Returns at the first step that fails and undoes nothing itself; what was opened until then is
// left to the destructor.
int Relay::Start() {
  if (Status err = board_.OpenStore(config_.DbName, config_.DatabaseUrl, config_.DatabaseConnections)) {
    board_.Logger().Error("cannot connect database", "error", *err);
    return 1;
  }
  // The SQLite file is the default and its start says nothing more; the
  // other store is named.
  if (!config_.DatabaseUrl.empty()) {
    board_.Logger().Info("store opened", "store", board_.StoreOf()->Kind(), "at",
                        StoreAddress(config_.DbName, config_.DatabaseUrl));
  }
  runtime_ = std::make_unique<ServerRuntime>(board_.Logger(), config_.Threads);
  // The link to the other relays is set up before either port is bound, so that no visitor or
  // backend connects ahead of it. A bad URL or key ends the start instead of leaving a relay on
  // its own.
  if (!config_.RedisUrl.empty()) {
    Result<RedisUrl> url = RedisUrl::Parse(config_.RedisUrl);
    if (!url) {
      board_.Logger().Error("cannot connect redis", "error", url.Err());
      return 1;
    }
    Result<ClusterSigner> signer = ClusterSigner::FromKey(config_.ClusterKey);
    if (!signer) {
      board_.Logger().Error("cannot connect redis", "error", signer.Err());
      return 1;
    }
    board_.JoinCluster(runtime_->MainContext(), std::move(*url), std::move(*signer));
  }
  if (!board_.StartHandOff(runtime_->MainContext().get_executor())) return 1;
  if (config_.RetentionDays > 0) boost::asio::co_spawn(runtime_->MainContext(), SweepExpired(), boost::asio::detached);

  // "%s:%d": an IPv6 literal has to come with its brackets.
  const std::string internal_address = config_.InternalWSHost + ":" + std::to_string(config_.InternalWSPort);
  board_.Logger().Info("internal websocket listening started", "host", config_.InternalWSHost, "port",
                      config_.InternalWSPort);
  std::optional<uint16_t> internal = runtime_->Listen(internal_address, internal_listener_, "internal ws error");
  if (!internal) return 1;
  internal_port_ = *internal;

  const std::string public_address = config_.Host + ":" + std::to_string(config_.Port);
  board_.Logger().Info("external websocket listening started", "host", config_.Host, "port", config_.Port);
  std::optional<uint16_t> public_port = runtime_->Listen(public_address, public_listener_, "web server error");
  if (!public_port) return 1;
  public_port_ = *public_port;
  boost::asio::co_spawn(runtime_->MainContext(), board_.ProbeStore(), boost::asio::detached);
  boost::asio::co_spawn(runtime_->MainContext(), board_.EndQuietStreams(config_.StreamTimeout),
                        boost::asio::detached);
  boost::asio::co_spawn(runtime_->MainContext(), board_.KeepConsolesCurrent(), boost::asio::detached);
  // NotReady stops answering "starting" from here. db_ok_ begins false, so the relay still is not
  // ready until a first probe has succeeded.
  board_.Readiness().ListenersUp();
  return 0;
}

boost::asio::awaitable<void> Relay::SweepExpired() {
  // Small steps: each is one short transaction among the chat's own.
  constexpr size_t kSessionsPerStep = 100;
  // The pause alone caps a sweep at 50 steps a second, which is 5,000 sessions.
  constexpr auto kBetweenSteps = std::chrono::milliseconds(20);
  constexpr auto kBetweenSweeps = std::chrono::hours(1);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!board_.ShuttingDown()) {
    // Fixed for the whole sweep, so that every step judges by the same moment; with 30 days it
    // lies 720 hours back.
    const auto cutoff = std::chrono::system_clock::now() - std::chrono::days(config_.RetentionDays);
    // The cursor between steps: empty starts from the beginning, each step continues after the
    // last id of the one before, and an empty LastId ends the sweep.
    std::string after;
    int64_t sessions = 0, messages = 0;
    do {
      Result<SweepStep> step = co_await board_.StoreOf()->SweepExpired(cutoff, after, kSessionsPerStep);
      if (!step) {
        board_.Logger().Error("retention sweep failed", "error", step.Err());
        // Leaves this sweep only. What earlier steps deleted is still logged below, and the next
        // attempt comes an hour later.
        break;
      }
      sessions += step->Sessions;
      messages += step->Messages;
      after = step->LastId;
      timer.expires_after(kBetweenSteps);
      co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    } while (!after.empty() && !board_.ShuttingDown());
    if (sessions > 0) {
      board_.Logger().Info("retention sweep", "sessions", sessions, "messages", messages, "days",
                          config_.RetentionDays);
    }
    timer.expires_after(kBetweenSweeps);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

int Relay::Run() {
  {
    std::lock_guard lock(run_mu_);
    running_ = true;
  }
  // A destructor clears the flag so that it happens even when the runtime's Run leaves by an
  // exception; otherwise ~Relay would wait forever.
  struct Done {
    Relay& relay;
    ~Done() {
      std::lock_guard lock(relay.run_mu_);
      relay.running_ = false;
      // Notified with the lock held: ~Relay cannot wake, go on and destroy the condition variable
      // before this call is through.
      relay.run_done_.notify_all();
    }
  } done{*this};
  return runtime_->Run();
}

void Relay::Stop() {
  if (runtime_) runtime_->Stop();
}

boost::asio::any_io_executor Relay::Executor() { return runtime_->MainContext().get_executor(); }

// Posted, so that the shutdown state is touched on the main loop alone and needs no lock.
void Relay::Shutdown() {
  if (runtime_) boost::asio::post(runtime_->MainContext(), [this] { BeginShutdown(); });
}

void Relay::Cut() {
  if (!runtime_) return;
  boost::asio::post(runtime_->MainContext(), [this] {
    board_.Logger().Warn("shutdown cut short", "reason", "second signal", "connections", board_.ConnectionsLeft());
    runtime_->Stop(1);
  });
}

// On the listeners' loop.
void Relay::BeginShutdown() {
  // A second request must not restart the ten seconds or overwrite the counts in asked_to_go_.
  if (board_.ShuttingDown()) return;
  shutdown_start_ = std::chrono::steady_clock::now();
  // Comes before the board asks its connections to leave, so that no newcomer is accepted after
  // that.
  runtime_->StopAccepting();
  asked_to_go_ = board_.BeginShutdown();
  shutdown_timer_ = std::make_unique<boost::asio::steady_timer>(runtime_->MainContext());
  WatchShutdown();
}

// Looks every 20 ms and arms itself again until one of the two ends is reached. Zero connections
// is tested first, so a drain completed right at the limit still counts as in time.
void Relay::WatchShutdown() {
  shutdown_timer_->expires_after(std::chrono::milliseconds(20));
  shutdown_timer_->async_wait([this](boost::system::error_code ec) {
    // A cancelled wait ends the chain without touching the board.
    if (ec) return;
    if (board_.ConnectionsLeft() == 0) {
      FinishShutdown(true);
    } else if (std::chrono::steady_clock::now() - shutdown_start_ >= kShutdownLimit) {
      FinishShutdown(false);
    } else {
      WatchShutdown();
    }
  });
}

void Relay::FinishShutdown(bool in_time) {
  // What this relay claimed and did not write goes to the other relays at
  // once. Then it waits for the work the database holds, and counts what is
  // left waiting for a backend (the next start hands it on).
  const int64_t waiting = board_.SettleWaiting();
  // Measured after SettleWaiting, so the time spent on the database is included and the figure can
  // exceed kShutdownLimit.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - shutdown_start_).count();
  if (in_time) {
    board_.Logger().Warn("shut down", "visitors", asked_to_go_.visitors, "backends", asked_to_go_.backends,
                        "waiting", waiting, "seconds", seconds);
  } else {
    board_.Logger().Warn("shutdown cut short", "reason", "time limit", "visitors", asked_to_go_.visitors,
                        "backends", asked_to_go_.backends, "connections", board_.ConnectionsLeft(), "waiting",
                        waiting, "seconds", seconds);
  }
  runtime_->Stop(in_time ? 0 : 1);
}

}  // namespace quorvel
