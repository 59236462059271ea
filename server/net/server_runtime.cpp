/*
 * Runs the server's event loops, one thread to each io_context, and the coroutines that accept TCP
 * connections. Listen binds at once and starts Accept, which spreads new connections over the
 * loops in turn; Run gives the first loop the calling thread. Fail, Crash and Stop record a result
 * under mu_ and then stop all loops, upon which Run joins its threads and rethrows the fault or
 * returns the exit status.
 */
#include "server/net/server_runtime.hpp"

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

#include "server/net/endpoint_text.hpp"
#include "server/net/listen_tcp.hpp"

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

ServerRuntime::ServerRuntime(quorvel::Logger logger, unsigned threads) : logger_(std::move(logger)) {
  // hardware_concurrency may return 0 when the number is not known, but NextContext and Run need
  // at least one loop.
  if (threads == 0) threads = std::max(1U, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < threads; ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));  // each run by one thread
  }
}

ServerRuntime::~ServerRuntime() { StopAll(); }

asio::io_context& ServerRuntime::NextContext() {
  return *contexts_[next_context_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void ServerRuntime::StopAll() {
  for (auto& ioc : contexts_) ioc->stop();
}

std::optional<uint16_t> ServerRuntime::Listen(const std::string& address, const HttpListener& listener,
                                              std::string failure_record) {
  Result<tcp::acceptor> acceptor = ListenTCP(MainContext().get_executor(), address);
  if (!acceptor) {
    Fail(failure_record, acceptor.Err().Text());
    return std::nullopt;
  }
  // Read before the acceptor moves into the coroutine. The listener goes there by reference, so it
  // must outlive the accept loop and its connections.
  const uint16_t port = acceptor->local_endpoint().port();
  asio::co_spawn(MainContext(), Accept(std::move(*acceptor), listener, std::move(failure_record), address),
                 [this](std::exception_ptr fault) {
                   if (fault) Crash(fault);
                 });
  return port;
}

asio::awaitable<void> ServerRuntime::Accept(tcp::acceptor acceptor, const HttpListener& listener,
                                            std::string failure_record, std::string address) {
  using std::chrono::milliseconds;
  acceptors_.push_back(&acceptor);
  struct Forget {
    std::vector<tcp::acceptor*>& list;
    tcp::acceptor* acceptor;
    // Runs on every way out of the coroutine, so no pointer to a destroyed acceptor stays in the
    // list.
    ~Forget() { std::erase(list, acceptor); }
  } forget{acceptors_, &acceptor};
  milliseconds pause(0);
  while (accepting_) {
    // Each connection goes to the next loop in turn and stays there.
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(NextContext()), kTuple);
    if (!accepting_) co_return;
    if (ec) {
      if (AcceptErrorIsFinal(ec)) {
        Fail(failure_record, "accept tcp " + address + ": " + ec.message());
        co_return;
      }
      // Out of descriptors or memory: say so once, then retry after a pause
      // that grows while the trouble lasts, rather than spinning.
      if (pause == milliseconds(0)) {
        logger_.Error("accept error", "error", "accept tcp " + address + ": " + ec.message());
      }
      // The pauses run 5, 10, 20 and so on to 640, then 1000 ms. An accepted connection sets the
      // pause back to 0, so new trouble is logged again.
      pause = std::clamp(pause * 2, milliseconds(5), milliseconds(1000));
      asio::steady_timer timer(acceptor.get_executor(), pause);
      co_await timer.async_wait(kTuple);
      continue;
    }
    pause = milliseconds(0);
    boost::system::error_code endpoint_ec;
    // The peer may be gone already; the error_code form reports that without throwing, which would
    // end the accept loop.
    std::string remote = EndpointText(socket.remote_endpoint(endpoint_ec));
    auto executor = socket.get_executor();
    asio::co_spawn(executor, ServeHttpConnection(std::move(socket), listener, std::move(remote)), asio::detached);
  }
}

void ServerRuntime::Fail(std::string_view failure_record, const std::string& error) {
  logger_.Error(failure_record, "error", error);
  {
    std::lock_guard lock(mu_);
    // Replaces a status given to Stop, which itself only fills in a status that is still 0.
    exit_status_ = 1;
  }
  StopAll();
}

void ServerRuntime::Crash(std::exception_ptr fault) {
  {
    std::lock_guard lock(mu_);
    if (!fault_) fault_ = fault;
  }
  StopAll();
}

void ServerRuntime::RunThread(asio::io_context& ioc) {
  // Keeps run() from returning while the loop has nothing to do, as before its first connection.
  auto work = asio::make_work_guard(ioc);
  try {
    ioc.run();
  } catch (...) {
    // An exception leaving a std::thread's function would terminate the process, so it is kept for
    // Run to rethrow.
    Crash(std::current_exception());
  }
}

int ServerRuntime::Run() {
  std::vector<std::thread> pool;
  try {
    for (size_t i = 1; i < contexts_.size(); ++i) pool.emplace_back([this, i] { RunThread(*contexts_[i]); });
  } catch (...) {
    // With the loops stopped, the first one returns at once below and the threads already started
    // are joined.
    Crash(std::current_exception());
  }
  RunThread(*contexts_.front());
  // One loop stopped (a failure, a fault, Stop): the others stop too.
  StopAll();
  // Joined before mu_ is taken, since a thread still ending may need the lock in Fail or Crash.
  for (std::thread& t : pool) t.join();
  std::lock_guard lock(mu_);
  if (fault_) std::rethrow_exception(fault_);
  return exit_status_;
}

void ServerRuntime::Stop(int status) {
  {
    std::lock_guard lock(mu_);
    if (exit_status_ == 0) exit_status_ = status;
  }
  StopAll();
}

void ServerRuntime::StopAccepting() {
  // Cleared before the closing, so an accept that wakes with operation_aborted leaves quietly
  // instead of calling Fail. Accept changes acceptors_ without a lock, so call this on the loop
  // that runs Accept.
  accepting_ = false;
  for (tcp::acceptor* acceptor : acceptors_) {
    boost::system::error_code ec;
    acceptor->close(ec);
  }
}

}  // namespace quorvel
