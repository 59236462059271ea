/*
 * Runs the internal and the public listener over a set of event loops, each with its own thread.
 * Start binds both ports and queues their accept coroutines on the first loop, but nothing is
 * accepted until Run drives the loops, which blocks until they stop. A listener's failure goes
 * through Fail and becomes the exit status; an exception goes through Crash and is rethrown by
 * Run. Both stop all the loops.
 */
#include "server/server_runtime.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/listen_tcp.hpp"
#include "server/request_route.hpp"
#include "server/web_server.hpp"
#include "server/ws_conn.hpp"

namespace quorvel {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Accept errors that end serving; any other (out of descriptors or memory,
// a connection that failed before it was taken) passes after a pause.
bool AcceptErrorIsFinal(const boost::system::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == asio::error::invalid_argument || ec == asio::error::not_socket;
}

}  // namespace

ServerRuntime::ServerRuntime(WebServer& server, quorvel::AssetFS assets, unsigned threads)
    : server_(server),
      assets_(std::move(assets), /*prod=*/true),
      assets_handler_(assets_.Handler()),
      internal_listener_{server, internal_router_, nullptr},
      public_listener_{server, public_router_, &assets_handler_} {
  AddInternalRoutes(internal_router_);
  AddPublicRoutes(public_router_);
  // hardware_concurrency may return 0 when it cannot tell. At least one loop has to exist, for
  // contexts_.front() and for the modulo in NextContext.
  if (threads == 0) threads = std::max(1U, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < threads; ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));  // each run by one thread
  }
}

ServerRuntime::~ServerRuntime() { StopAll(); }

asio::io_context& ServerRuntime::NextContext() {
  // With 3 loops, a count of 7 gives loop 1. Relaxed order is enough because the count guards no
  // other data.
  return *contexts_[next_context_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void ServerRuntime::StopAll() {
  // Nothing here restarts a stopped context, so a stop that comes before Run makes Run return
  // straight away.
  for (auto& ioc : contexts_) ioc->stop();
}

int ServerRuntime::Start() {
  // "%s:%d": an IPv6 literal has to come with its brackets.
  const std::string internal_address = server_.InternalWSHost + ":" + std::to_string(server_.InternalWSPort);
  server_.Logger.Info("internal websocket listening started", "host", server_.InternalWSHost, "port",
                      server_.InternalWSPort);
  asio::io_context& listeners = *contexts_.front();
  Result<tcp::acceptor> internal = ListenTCP(listeners.get_executor(), internal_address);
  if (!internal) {
    Fail("internal ws error", internal.Err().Text());
    return exit_status_;
  }
  // With port 0 the system picks the port, so the bound one is read back, before the acceptor is
  // moved away.
  internal_port_ = internal->local_endpoint().port();
  Spawn(std::move(*internal), internal_listener_, "internal ws error", internal_address);

  const std::string public_address = server_.Host + ":" + std::to_string(server_.Port);
  server_.Logger.Info("external websocket listening started", "host", server_.Host, "port", server_.Port);
  Result<tcp::acceptor> external = ListenTCP(listeners.get_executor(), public_address);
  if (!external) {
    Fail("web server error", external.Err().Text());
    return exit_status_;
  }
  public_port_ = external->local_endpoint().port();
  Spawn(std::move(*external), public_listener_, "web server error", public_address);
  return 0;
}

void ServerRuntime::Spawn(tcp::acceptor acceptor, const HttpListener& listener, std::string_view failure_record,
                          std::string address) {
  asio::co_spawn(*contexts_.front(), Accept(std::move(acceptor), listener, failure_record, std::move(address)),
                 [this](std::exception_ptr fault) {
                   if (fault) Crash(fault);
                 });
}

asio::awaitable<void> ServerRuntime::Accept(tcp::acceptor acceptor, const HttpListener& listener,
                                            std::string_view failure_record, std::string address) {
  using std::chrono::milliseconds;
  milliseconds pause(0);
  while (true) {
    // Each connection goes to the next loop in turn and stays there.
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(NextContext()), kTuple);
    if (ec) {
      if (AcceptErrorIsFinal(ec)) {
        Fail(failure_record, "accept tcp " + address + ": " + ec.message());
        co_return;
      }
      // Out of descriptors or memory: say so once, then retry after a pause
      // that grows while the trouble lasts, rather than spinning.
      if (pause == milliseconds(0)) {
        server_.Logger.Error("accept error", "error", "accept tcp " + address + ": " + ec.message());
      }
      // Doubling zero gives zero, which the clamp lifts to 5 ms; then come 10, 20 and so on up to
      // 640, and 1000 from there. A successful accept sets it back to zero, so the next trouble is
      // logged again.
      pause = std::clamp(pause * 2, milliseconds(5), milliseconds(1000));
      asio::steady_timer timer(acceptor.get_executor(), pause);
      co_await timer.async_wait(kTuple);
      continue;
    }
    pause = milliseconds(0);
    boost::system::error_code endpoint_ec;
    // The error_code overload does not throw if the peer has already gone; an exception here would
    // leave Accept and stop the whole server through Crash.
    std::string remote = EndpointText(socket.remote_endpoint(endpoint_ec));
    // Taken beforehand because the call below moves the socket in its argument list, whose
    // evaluation order is unspecified.
    auto executor = socket.get_executor();
    asio::co_spawn(executor, ServeHttpConnection(std::move(socket), listener, std::move(remote)), asio::detached);
  }
}

void ServerRuntime::Fail(std::string_view failure_record, const std::string& error) {
  server_.Logger.Error(failure_record, "error", error);
  {
    std::lock_guard lock(mu_);
    exit_status_ = 1;
  }
  StopAll();
}

void ServerRuntime::Crash(std::exception_ptr fault) {
  {
    std::lock_guard lock(mu_);
    // Only the first fault is kept, as Run can rethrow just one.
    if (!fault_) fault_ = fault;
  }
  StopAll();
}

void ServerRuntime::RunThread(asio::io_context& ioc) {
  // Without the guard, run() would return at once on a loop still waiting for its first
  // connection. stop() ends it regardless.
  auto work = asio::make_work_guard(ioc);
  try {
    ioc.run();
  } catch (...) {
    Crash(std::current_exception());
  }
}

int ServerRuntime::Run() {
  std::vector<std::thread> pool;
  try {
    for (size_t i = 1; i < contexts_.size(); ++i) pool.emplace_back([this, i] { RunThread(*contexts_[i]); });
  } catch (...) {
    Crash(std::current_exception());
  }
  RunThread(*contexts_.front());
  // One loop stopped (a failure, a fault, Stop): the others stop too.
  StopAll();
  for (std::thread& t : pool) t.join();
  std::lock_guard lock(mu_);
  if (fault_) std::rethrow_exception(fault_);
  return exit_status_;
}

void ServerRuntime::Stop() { StopAll(); }

}  // namespace quorvel
