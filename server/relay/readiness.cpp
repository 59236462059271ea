/*
 * Boils a repeating database probe and two flags set from elsewhere down to one reason text; Probe
 * and NotReady share only atomics, so a hung database does not block whoever asks.
 */
#include "server/relay/readiness.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel {

namespace {

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string Readiness::NotReady(bool shutting_down) const {
  if (shutting_down) return "shutting down";
  if (!listening_) return "starting";
  // Copied once, since Probe may store 0 between the test and the subtraction, and Now() - 0 would
  // look like a probe hung for ages.
  const int64_t started = probe_started_;
  if (started != 0 && Now() - started >= std::chrono::nanoseconds(kProbeLimit).count()) {
    return "database not answering";
  }
  if (!db_ok_) return "database refusing writes";
  if (routing_ == 0) return "redis not connected";
  return {};
}

boost::asio::awaitable<void> Readiness::Probe(Store& db, const std::atomic<bool>& stop) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!stop) {
    const int64_t started = Now();
    probe_started_ = started;
    Status failed = co_await db.Probe();
    // An answer that took 1.2 s counts as failed even when the write succeeded.
    db_ok_ = !failed && Now() - started < std::chrono::nanoseconds(kProbeLimit).count();
    probe_started_ = 0;
    timer.expires_after(std::chrono::milliseconds(500));
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

}  // namespace quorvel
