#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/store/store.hpp"

namespace quorvel {

// Whether the relay can take traffic, for a load balancer's /readyz: its
// listeners are up, no shutdown has begun, and the database answers a
// write probe (a transaction taking the write lock, then rolled back)
// within a second. The probe runs every half second off the request path;
// a request only reads the last outcome.
class Readiness {
 public:
  static constexpr std::chrono::seconds kProbeLimit{1};

  void ListenersUp() { listening_ = true; }
  // Why the relay is not ready, or empty when it is.
  std::string NotReady(bool shutting_down) const;

  // Probes `db` until `stop` is set; run on the relay's own loop.
  boost::asio::awaitable<void> Probe(Store& db, const std::atomic<bool>& stop);

 private:
  std::atomic<bool> listening_{false};
  std::atomic<bool> db_ok_{false};
  // When the probe still outstanding began (steady clock, nanoseconds); 0
  // when none is.
  std::atomic<int64_t> probe_started_{0};
};

}  // namespace quorvel
