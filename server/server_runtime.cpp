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

ServerRuntime::ServerRuntime(WebServer& server, quorvel::AssetFS assets)
    : server_(server),
      assets_(std::move(assets), /*prod=*/true),
      assets_handler_(assets_.Handler()),
      internal_listener_{server, internal_router_, nullptr},
      public_listener_{server, public_router_, &assets_handler_} {
  AddInternalRoutes(internal_router_);
  AddPublicRoutes(public_router_);
}

ServerRuntime::~ServerRuntime() { ioc_.stop(); }

int ServerRuntime::Start() {
  // "%s:%d": an IPv6 literal has to come with its brackets.
  const std::string internal_address = server_.InternalWSHost + ":" + std::to_string(server_.InternalWSPort);
  server_.Logger.Info("internal websocket listening started", "host", server_.InternalWSHost, "port",
                      server_.InternalWSPort);
  Result<tcp::acceptor> internal = ListenTCP(ioc_.get_executor(), internal_address);
  if (!internal) {
    Fail("internal ws error", internal.Err().Text());
    return exit_status_;
  }
  internal_port_ = internal->local_endpoint().port();
  Spawn(std::move(*internal), internal_listener_, "internal ws error", internal_address);

  const std::string public_address = server_.Host + ":" + std::to_string(server_.Port);
  server_.Logger.Info("external websocket listening started", "host", server_.Host, "port", server_.Port);
  Result<tcp::acceptor> external = ListenTCP(ioc_.get_executor(), public_address);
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
  asio::co_spawn(ioc_, Accept(std::move(acceptor), listener, failure_record, std::move(address)),
                 [this](std::exception_ptr fault) {
                   if (fault) Crash(fault);
                 });
}

asio::awaitable<void> ServerRuntime::Accept(tcp::acceptor acceptor, const HttpListener& listener,
                                            std::string_view failure_record, std::string address) {
  using std::chrono::milliseconds;
  milliseconds pause(0);
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc_), kTuple);
    if (ec) {
      if (AcceptErrorIsFinal(ec)) {
        Fail(failure_record, "accept tcp " + address + ": " + ec.message());
        co_return;
      }
      pause = std::clamp(pause * 2, milliseconds(5), milliseconds(1000));
      asio::steady_timer timer(ioc_, pause);
      co_await timer.async_wait(kTuple);
      continue;
    }
    pause = milliseconds(0);
    boost::system::error_code endpoint_ec;
    std::string remote = EndpointText(socket.remote_endpoint(endpoint_ec));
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
  ioc_.stop();
}

void ServerRuntime::Crash(std::exception_ptr fault) {
  {
    std::lock_guard lock(mu_);
    if (!fault_) fault_ = fault;
  }
  ioc_.stop();
}

void ServerRuntime::RunThread() {
  try {
    ioc_.run();
  } catch (...) {
    Crash(std::current_exception());
  }
}

int ServerRuntime::Run(unsigned threads) {
  auto work = asio::make_work_guard(ioc_);
  std::vector<std::thread> pool;
  try {
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([this] { RunThread(); });
  } catch (...) {
    Crash(std::current_exception());
  }
  RunThread();
  for (std::thread& t : pool) t.join();
  std::lock_guard lock(mu_);
  if (fault_) std::rethrow_exception(fault_);
  return exit_status_;
}

void ServerRuntime::Stop() { ioc_.stop(); }

}  // namespace quorvel
