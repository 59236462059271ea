#pragma once

#include <chrono>
#include <string_view>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "log/logger.hpp"
#include "server/assets/asset_fs.hpp"
#include "server/assets/assets.hpp"
#include "server/net/http_limits.hpp"
#include "server/net/http_session.hpp"
#include "server/net/origin_list.hpp"
#include "server/net/trusted_proxies.hpp"
#include "server/net/server_runtime.hpp"
#include "server/relay/channel_timing.hpp"
#include "server/relay/console.hpp"
#include "server/relay/console_settings.hpp"
#include "server/relay/switchboard.hpp"
#include "server/store/open_store.hpp"

namespace quorvel {

// How long an orderly shutdown may take before what is left is cut.
inline constexpr std::chrono::seconds kShutdownLimit{10};

// What a visitor who writes while nobody can answer is told, unless
// QUORVEL_AWAY_TEXT says otherwise.
inline constexpr std::string_view kDefaultAwayText =
    "Nobody is here to answer right now. Your message is saved, and you will get an answer as soon as someone is "
    "back.";

// What a relay is started with.
struct RelayConfig {
  std::string Host;  // the public listener; empty listens on every address
  uint64_t Port = 0;
  std::string InternalWSHost;
  uint64_t InternalWSPort = 0;
  std::string DbName;
  std::string AssetsUrl;  // root URL of the widget page's assets; normalised
  std::string CustomCSS;  // the operator's stylesheet, appended to the built-in one
  unsigned Threads = 0;   // I/O threads; 0: one per core
  ChannelTiming Timing;
  HttpTiming Http;
  VisitorLimits Limits;
  // Pages of other sites whose visitors may connect, besides the relay's own
  // host.
  OriginList AllowedOrigins;
  // Reverse proxies whose X-Forwarded-For names a visitor's address.
  TrustedProxies Proxies;
  // Sessions without activity for this many days are deleted with their
  // messages; 0 keeps everything.
  uint64_t RetentionDays = 0;
  // Set: sessions and messages live in PostgreSQL at this address instead of
  // the SQLite file DbName, through this many connections.
  std::string DatabaseUrl;
  size_t DatabaseConnections = kDefaultPgConnections;
  // Set: relays sharing this Redis route replies to each other's visitors.
  std::string RedisUrl;
  // The secret those relays sign their messages to each other with; set
  // whenever RedisUrl is.
  std::string ClusterKey;
  // A streamed reply quiet this long is ended by the relay.
  std::chrono::seconds StreamTimeout{120};
  // What a visitor who writes while no backend is connected is told.
  std::string AwayText = std::string(kDefaultAwayText);
  // The operators' console on the internal listener.
  ConsoleSettings Console;
};

// One relay: the database, the asset server, both listeners with their
// channels, and the I/O threads that serve them. Start, then Run on a thread
// of the caller's; Stop, from any thread, makes Run return (at once if it
// has not begun). The destructor takes everything down in order; it waits
// for a Run under way on another thread, so a caller that runs it on a
// thread of its own stops, joins, then destroys.
class Relay {
 public:
  Relay(RelayConfig config, quorvel::Logger logger, AssetFS assets);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Connects the database, then binds the internal and the public listener.
  // Returns 0, or 1 once the failure is logged.
  int Start();
  // Serves until a listener fails (1), Stop is called (0), or a shutdown
  // ends (0 when everything was drained in time, else 1).
  int Run();
  void Stop();

  // The orderly end, for SIGTERM: stops accepting, lets every connection
  // send what is queued and close with 1001, lets the database commit what
  // it holds, logs one line of what was drained and makes Run return 0.
  // Whatever is left after kShutdownLimit is cut and Run returns 1. Safe from
  // any thread; a second call does nothing.
  void Shutdown();
  // Ends at once, for a second signal: Run returns 1.
  void Cut();

  // The executor of the listeners' loop: for work that belongs to no
  // connection, such as signal handling. Valid after Start.
  boost::asio::any_io_executor Executor();

  // The ports bound by Start; they differ from the configured ones where
  // those are 0.
  uint16_t PublicPort() const { return public_port_; }
  uint16_t InternalPort() const { return internal_port_; }

  Switchboard& Board() { return board_; }

 private:
  // With a retention set: a sweep at start and every hour after, a few
  // sessions at a time so that the chat never waits for it.
  boost::asio::awaitable<void> SweepExpired();
  void BeginShutdown();
  void WatchShutdown();
  void FinishShutdown(bool in_time);

  const RelayConfig config_;
  const Assets assets_;
  Switchboard board_;
  quorvel::Console console_;
  HttpListener internal_listener_;
  HttpListener public_listener_;
  uint16_t internal_port_ = 0;
  uint16_t public_port_ = 0;

  std::chrono::steady_clock::time_point shutdown_start_;
  ConnectionSet::Count asked_to_go_;
  std::unique_ptr<boost::asio::steady_timer> shutdown_timer_;

  std::mutex run_mu_;
  std::condition_variable run_done_;
  bool running_ = false;

  // Last: its loops hold coroutines that refer to everything above.
  std::unique_ptr<ServerRuntime> runtime_;
};

}  // namespace quorvel
