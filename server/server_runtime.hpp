#pragma once

#include <cstdint>
#include <atomic>
#include <exception>
#include <memory>
#include <vector>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/asset_fs.hpp"
#include "server/assets.hpp"
#include "server/http_session.hpp"
#include "server/router.hpp"

namespace quorvel {

struct WebServer;

// The two HTTP listeners of a WebServer and the I/O threads that serve
// them: what Open runs once the database is connected. Each listener is an
// accept loop and each accepted connection a coroutine on a strand of its
// own; all of them share one pool of threads.
class ServerRuntime {
 public:
  // `assets` is the file set of the public asset routes; `threads` the
  // number of I/O threads (0: one per core).
  ServerRuntime(WebServer& server, quorvel::AssetFS assets, unsigned threads = 0);
  ~ServerRuntime();
  ServerRuntime(const ServerRuntime&) = delete;
  ServerRuntime& operator=(const ServerRuntime&) = delete;

  // Binds the internal, then the public listener and starts their accept
  // loops. The start record of each is written before it is bound. Returns
  // 0, or 1 once a listener could not start and its failure record is
  // written.
  int Start();

  // The ports bound by Start; they differ from the configured ones where
  // those are 0.
  uint16_t InternalPort() const { return internal_port_; }
  uint16_t PublicPort() const { return public_port_; }

  // Serves on the I/O threads (one per core, the caller being one of them) until a
  // listener stops serving (returns 1, its failure record written) or Stop
  // is called (returns 0). A fault that escapes outside a connection (an
  // accept loop, a detached task) stops every thread and is rethrown here.
  int Run();

  // Makes Run return; safe from any thread.
  void Stop();

 private:
  boost::asio::awaitable<void> Accept(boost::asio::ip::tcp::acceptor acceptor, const HttpListener& listener,
                                      std::string_view failure_record, std::string address);
  void Spawn(boost::asio::ip::tcp::acceptor acceptor, const HttpListener& listener,
             std::string_view failure_record, std::string address);
  void Fail(std::string_view failure_record, const std::string& error);
  void Crash(std::exception_ptr fault);
  void RunThread(boost::asio::io_context& ioc);
  void StopAll();

  WebServer& server_;
  Router internal_router_;
  Router public_router_;
  Assets assets_;
  AssetsHandler assets_handler_;
  HttpListener internal_listener_;
  HttpListener public_listener_;
  uint16_t internal_port_ = 0;
  uint16_t public_port_ = 0;

  std::mutex mu_;
  int exit_status_ = 0;
  std::exception_ptr fault_;

  boost::asio::io_context& NextContext();

  // One event loop per I/O thread, each run by its thread alone: a
  // connection stays on the loop it was accepted onto, so the threads share
  // no scheduler queue. Listeners run on the first.
  // Last, so that they go first: the coroutines they still hold refer to
  // the members above.
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::atomic<size_t> next_context_{0};
};

}  // namespace quorvel
