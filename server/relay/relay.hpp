#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "log/logger.hpp"
#include "server/assets/asset_fs.hpp"
#include "server/assets/assets.hpp"
#include "server/net/http_limits.hpp"
#include "server/net/http_session.hpp"
#include "server/net/server_runtime.hpp"
#include "server/relay/channel_timing.hpp"
#include "server/relay/web_server.hpp"

namespace quorvel {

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
  // Serves until a listener fails (1) or Stop is called (0).
  int Run();
  void Stop();

  // The ports bound by Start; they differ from the configured ones where
  // those are 0.
  uint16_t PublicPort() const { return public_port_; }
  uint16_t InternalPort() const { return internal_port_; }

  WebServer& Server() { return server_; }

 private:
  // Finds what an earlier run left waiting for a backend.
  bool StartBacklog();

  const RelayConfig config_;
  const Assets assets_;
  WebServer server_;
  HttpListener internal_listener_;
  HttpListener public_listener_;
  uint16_t internal_port_ = 0;
  uint16_t public_port_ = 0;

  std::mutex run_mu_;
  std::condition_variable run_done_;
  bool running_ = false;

  // Last: its loops hold coroutines that refer to everything above.
  std::unique_ptr<ServerRuntime> runtime_;
};

}  // namespace quorvel
