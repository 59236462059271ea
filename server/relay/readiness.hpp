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
// within a second; relays joined by Redis also need their link to it. The probe runs every half second off the request path;
// a request only reads the last outcome.
class Readiness {
 public:
  static constexpr std::chrono::seconds kProbeLimit{1};

  void ListenersUp() { listening_ = true; }
  // Relays joined by Redis: whether this one's link to it is up.
  void RoutingUp(bool up) { routing_ = up ? 1 : 0; }
  // Why the relay is not ready, or empty when it is.
  std::string NotReady(bool shutting_down) const;

  // Probes `db` until `stop` is set; run on the relay's own loop.
  boost::asio::awaitable<void> Probe(Store& db, const std::atomic<bool>& stop);

 private:
  std::atomic<bool> listening_{false};
  std::atomic<bool> db_ok_{false};
  std::atomic<int> routing_{-1};  // -1: a relay of its own
  // When the probe still outstanding began (steady clock, nanoseconds); 0
  // when none is.
  std::atomic<int64_t> probe_started_{0};
};

}  // namespace quorvel
