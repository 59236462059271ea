#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "log/logger.hpp"
#include "server/net/http_session.hpp"

namespace quorvel {

// The HTTP listeners of a process and the I/O threads that serve them. Each
// listener is an accept loop and each accepted connection a coroutine on a
// strand of its own; all of them share one pool of threads, one event loop
// per thread.
class ServerRuntime {
 public:
  // `threads`: the number of I/O threads (0: one per core). `logger` takes
  // the listeners' failure records.
  ServerRuntime(quorvel::Logger logger, unsigned threads = 0);
  ~ServerRuntime();
  ServerRuntime(const ServerRuntime&) = delete;
  ServerRuntime& operator=(const ServerRuntime&) = delete;

  // Binds "host:port" and starts serving `listener` there (it must outlive
  // the runtime). Returns the bound port, or none once the failure is
  // recorded as `failure_record` with the error: Run then returns 1. An
  // accept loop that stops serving later is recorded the same way.
  std::optional<uint16_t> Listen(const std::string& address, const HttpListener& listener,
                                 std::string failure_record);

  // Serves on the I/O threads (the caller being one of them) until a
  // listener stops serving (returns 1, its failure record written) or Stop
  // is called (returns 0). A fault that escapes outside a connection (an
  // accept loop, a detached task) stops every thread and is rethrown here.
  int Run();

  // Makes Run return `status` (unless a listener failed first); safe from
  // any thread.
  void Stop(int status = 0);

  // Closes every listener: connections already accepted go on. Call on the
  // listeners' loop (MainContext).
  void StopAccepting();

  // The event loop of the listeners, for work that belongs to no
  // connection.
  boost::asio::io_context& MainContext() { return *contexts_.front(); }

 private:
  boost::asio::awaitable<void> Accept(boost::asio::ip::tcp::acceptor acceptor, const HttpListener& listener,
                                      std::string failure_record, std::string address);
  void Fail(std::string_view failure_record, const std::string& error);
  void Crash(std::exception_ptr fault);
  void RunThread(boost::asio::io_context& ioc);
  void StopAll();
  boost::asio::io_context& NextContext();

  quorvel::Logger logger_;
  std::mutex mu_;
  int exit_status_ = 0;
  std::exception_ptr fault_;
  // The listening sockets, closed by StopAccepting; touched on the
  // listeners' loop only.
  std::vector<boost::asio::ip::tcp::acceptor*> acceptors_;
  bool accepting_ = true;

  // One event loop per I/O thread, each run by its thread alone: a
  // connection stays on the loop it was accepted onto, so the threads share
  // no scheduler queue. Listeners run on the first.
  // Last, so that they go first: the coroutines they still hold refer to
  // the members above.
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::atomic<size_t> next_context_{0};
};

}  // namespace quorvel
