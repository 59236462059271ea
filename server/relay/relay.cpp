#include "server/relay/relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/net/ws_conn.hpp"
#include "server/relay/reply_router.hpp"
#include "server/relay/routes.hpp"
#include "server/relay/ws_internal_conn.hpp"
#include "server/relay/ws_web_conn.hpp"

namespace quorvel {

Relay::Relay(RelayConfig config, quorvel::Logger logger, AssetFS assets)
    : config_(std::move(config)), assets_(std::move(assets), config_.AssetsUrl, config_.CustomCSS) {
  server_.DbName = config_.DbName;
  server_.DatabaseUrl = config_.DatabaseUrl;
  server_.DatabaseConnections = config_.DatabaseConnections;
  server_.Logger = std::move(logger);
  server_.Metrics.StartTime =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  server_.Timing = config_.Timing;
  server_.Limits = config_.Limits;
  server_.UnfinishedVisitorBytes.SetLimit(config_.Limits.MaxUnfinishedBytes);

  AddInternalRoutes(internal_listener_.router,
                    OperatorPages{[this] { return server_.Ready.NotReady(server_.ShuttingDown); },
                                  [this] { return MetricsText(server_); }});
  internal_listener_.upgrader.Counts = &server_.Metrics.BackendTraffic;
  internal_listener_.channel = [this](std::shared_ptr<WSConn> conn) {
    return ServeBackendChannel(server_, std::move(conn));
  };
  internal_listener_.upgrader.ReadLimit = kMaxBackendFrame;
  internal_listener_.timing = config_.Http;
  internal_listener_.logger = server_.Logger;
  internal_listener_.upgrade_failure_record = "upgrade internal error";

  AddPublicRoutes(public_listener_.router, assets_);
  public_listener_.event_channel = [this](std::shared_ptr<WSEventConn> conn) {
    ServeVisitorChannel(server_, std::move(conn));
  };
  public_listener_.upgrader.ReadLimit = kMaxVisitorFrame;
  public_listener_.upgrader.Counts = &server_.Metrics.VisitorTraffic;
  public_listener_.allowed_origins = config_.AllowedOrigins;
  public_listener_.trusted_proxies = config_.Proxies;
  public_listener_.timing = config_.Http;
  public_listener_.logger = server_.Logger;
  public_listener_.upgrade_failure_record = "upgrade error";
}

Relay::~Relay() {
  if (runtime_) {
    runtime_->Stop();
    std::unique_lock lock(run_mu_);
    run_done_.wait(lock, [this] { return !running_; });
  }
  shutdown_timer_.reset();
  // Database work still under way hands its result back into the stopped
  // I/O loops, which must still exist then.
  if (server_.DB) server_.DB->Drain();
  // A visitor waiting for room on MsgHandler completes into its stopped loop
  // and goes with it; connections still bound go while their loops (and the
  // WebSocket service) still exist.
  server_.MsgHandler->cancel();
  server_.Hub.Clear();
  // With every loop stopped, nothing of it runs meanwhile.
  server_.Router.reset();
  runtime_.reset();
}

int Relay::Start() {
  if (Status err = server_.ConnectDB()) {
    server_.Logger.Error("cannot connect database", "error", *err);
    return 1;
  }
  // The SQLite file is the default and its start says nothing more; the
  // other store is named.
  if (!config_.DatabaseUrl.empty()) {
    server_.Logger.Info("store opened", "store", server_.DB->Kind(), "at",
                        StoreAddress(config_.DbName, config_.DatabaseUrl));
  }
  runtime_ = std::make_unique<ServerRuntime>(server_.Logger, config_.Threads);
  if (!config_.RedisUrl.empty()) {
    Result<RedisUrl> url = RedisUrl::Parse(config_.RedisUrl);
    if (!url) {
      server_.Logger.Error("cannot connect redis", "error", url.Err());
      return 1;
    }
    server_.Router = std::make_unique<ReplyRouter>(runtime_->MainContext(), std::move(*url), server_);
    server_.Hub.Observe([router = server_.Router.get()](const Uuid& session, bool bound) {
      if (bound) {
        router->Bind(session);
      } else {
        router->Unbind(session);
      }
    });
    server_.Router->Start();
  }
  if (!StartBacklog()) return 1;
  if (config_.RetentionDays > 0) boost::asio::co_spawn(runtime_->MainContext(), SweepExpired(), boost::asio::detached);

  // "%s:%d": an IPv6 literal has to come with its brackets.
  const std::string internal_address = config_.InternalWSHost + ":" + std::to_string(config_.InternalWSPort);
  server_.Logger.Info("internal websocket listening started", "host", config_.InternalWSHost, "port",
                      config_.InternalWSPort);
  std::optional<uint16_t> internal = runtime_->Listen(internal_address, internal_listener_, "internal ws error");
  if (!internal) return 1;
  internal_port_ = *internal;

  const std::string public_address = config_.Host + ":" + std::to_string(config_.Port);
  server_.Logger.Info("external websocket listening started", "host", config_.Host, "port", config_.Port);
  std::optional<uint16_t> public_port = runtime_->Listen(public_address, public_listener_, "web server error");
  if (!public_port) return 1;
  public_port_ = *public_port;
  boost::asio::co_spawn(runtime_->MainContext(), server_.Ready.Probe(*server_.DB, server_.ShuttingDown),
                        boost::asio::detached);
  server_.Ready.ListenersUp();
  return 0;
}

boost::asio::awaitable<void> Relay::SweepExpired() {
  // Small steps: each is one short transaction among the chat's own.
  constexpr size_t kSessionsPerStep = 100;
  constexpr auto kBetweenSteps = std::chrono::milliseconds(20);
  constexpr auto kBetweenSweeps = std::chrono::hours(1);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!server_.ShuttingDown) {
    const auto cutoff = std::chrono::system_clock::now() - std::chrono::days(config_.RetentionDays);
    std::string after;
    int64_t sessions = 0, messages = 0;
    do {
      Result<SweepStep> step = co_await server_.DB->SweepExpired(cutoff, after, kSessionsPerStep);
      if (!step) {
        server_.Logger.Error("retention sweep failed", "error", step.Err());
        break;
      }
      sessions += step->Sessions;
      messages += step->Messages;
      after = step->LastId;
      timer.expires_after(kBetweenSteps);
      co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    } while (!after.empty() && !server_.ShuttingDown);
    if (sessions > 0) {
      server_.Logger.Info("retention sweep", "sessions", sessions, "messages", messages, "days",
                          config_.RetentionDays);
    }
    timer.expires_after(kBetweenSweeps);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

bool Relay::StartBacklog() {
  if (server_.DB->Shared()) {
    // Relays on one store: what waits is claimed a page at a time by the
    // relays with backends, whenever the store says there may be some.
    server_.Backlog.StartShared(server_.DB, runtime_->MainContext().get_executor(),
                                [this] { server_.MsgHandlerReaders.WakeAll(); }, server_.Logger,
                                &server_.Metrics.Waiting);
    server_.DB->WatchWaiting([this] { server_.Backlog.Poke(); },
                             [this] { return !server_.MsgHandlerReaders.Empty(); });
    return true;
  }
  Result<Store::Waiting> waiting = server_.DB->WaitingNow();
  if (!waiting) {
    server_.Logger.Error("cannot connect database", "error", waiting.Err());
    return false;
  }
  if (waiting->Count > 0) server_.Logger.Info("messages waiting for a backend", "count", waiting->Count);
  server_.Metrics.Waiting.Set(waiting->Count);
  server_.Backlog.Start(server_.DB, runtime_->MainContext().get_executor(), waiting->LastPosition,
                        [this] { server_.MsgHandlerReaders.WakeAll(); }, server_.Logger);
  return true;
}

int Relay::Run() {
  {
    std::lock_guard lock(run_mu_);
    running_ = true;
  }
  struct Done {
    Relay& relay;
    ~Done() {
      std::lock_guard lock(relay.run_mu_);
      relay.running_ = false;
      relay.run_done_.notify_all();
    }
  } done{*this};
  return runtime_->Run();
}

void Relay::Stop() {
  if (runtime_) runtime_->Stop();
}

boost::asio::any_io_executor Relay::Executor() { return runtime_->MainContext().get_executor(); }

void Relay::Shutdown() {
  if (runtime_) boost::asio::post(runtime_->MainContext(), [this] { BeginShutdown(); });
}

void Relay::Cut() {
  if (!runtime_) return;
  boost::asio::post(runtime_->MainContext(), [this] {
    server_.Logger.Warn("shutdown cut short", "reason", "second signal", "connections", server_.Connections.Size());
    runtime_->Stop(1);
  });
}

// On the listeners' loop.
void Relay::BeginShutdown() {
  if (server_.ShuttingDown.exchange(true)) return;
  shutdown_start_ = std::chrono::steady_clock::now();
  runtime_->StopAccepting();
  asked_to_go_ = server_.Connections.GoAwayAll();
  // Visitors waiting for room on MsgHandler stop waiting: their messages are
  // stored and wait in the database for the next start.
  server_.MsgHandler->cancel();
  shutdown_timer_ = std::make_unique<boost::asio::steady_timer>(runtime_->MainContext());
  WatchShutdown();
}

void Relay::WatchShutdown() {
  shutdown_timer_->expires_after(std::chrono::milliseconds(20));
  shutdown_timer_->async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    if (server_.Connections.Size() == 0) {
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
  server_.DB->ReleaseClaims();
  const int64_t waiting = CountWaiting();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - shutdown_start_).count();
  if (in_time) {
    server_.Logger.Warn("shut down", "visitors", asked_to_go_.visitors, "backends", asked_to_go_.backends,
                        "waiting", waiting, "seconds", seconds);
  } else {
    server_.Logger.Warn("shutdown cut short", "reason", "time limit", "visitors", asked_to_go_.visitors,
                        "backends", asked_to_go_.backends, "connections", server_.Connections.Size(), "waiting",
                        waiting, "seconds", seconds);
  }
  runtime_->Stop(in_time ? 0 : 1);
}

int64_t Relay::CountWaiting() {
  Result<Store::Waiting> waiting = server_.DB->WaitingNow();
  return waiting ? waiting->Count : -1;
}

}  // namespace quorvel
