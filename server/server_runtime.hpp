#pragma once

#include <cstdint>
#include <exception>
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
  // `assets` is the file set of the public asset routes.
  ServerRuntime(WebServer& server, quorvel::AssetFS assets);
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

  // Serves on `threads` threads, the caller being one of them, until a
  // listener stops serving (returns 1, its failure record written) or Stop
  // is called (returns 0). A fault that escapes outside a connection (an
  // accept loop, a detached task) stops every thread and is rethrown here.
  int Run(unsigned threads);

  // Makes Run return; safe from any thread.
  void Stop();

 private:
  boost::asio::awaitable<void> Accept(boost::asio::ip::tcp::acceptor acceptor, const HttpListener& listener,
                                      std::string_view failure_record, std::string address);
  void Spawn(boost::asio::ip::tcp::acceptor acceptor, const HttpListener& listener,
             std::string_view failure_record, std::string address);
  void Fail(std::string_view failure_record, const std::string& error);
  void Crash(std::exception_ptr fault);
  void RunThread();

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

  // Last, so that it goes first: the coroutines it still holds refer to the
  // members above.
  boost::asio::io_context ioc_;
};

}  // namespace quorvel
