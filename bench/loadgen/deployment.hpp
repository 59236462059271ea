#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace quorvel::bench {

// What the load runs against, started for one scenario and stopped after it:
//   "sqlite"      one relay with its SQLite file (the default);
//   "postgresql"  one relay storing in a PostgreSQL server of its own;
//   "cluster"     three relays on one PostgreSQL and one Redis, behind nginx
//                 with round robin; backends on the first relay.
// PostgreSQL runs with fsync off in every target, as the SQLite relay syncs
// only at checkpoints: the figures compare the work, not the disk.
class Deployment {
 public:
  virtual ~Deployment() = default;
  // Where visitors connect, and where backends do.
  virtual uint16_t Port() const = 0;
  virtual uint16_t InternalPort() const = 0;
  // CPU seconds and resident bytes of the relays (not of PostgreSQL, Redis
  // or nginx).
  virtual double CpuSeconds() const = 0;
  virtual uint64_t Rss() const = 0;
  // CPU seconds of everything else the target runs: PostgreSQL, Redis and
  // nginx.
  virtual double HelperCpuSeconds() const { return 0; }
};

// Starts `target` with the relay binary `relay`; throws when a part does not
// start. `visitor_limits` keeps the relays' limits per visitor.
std::unique_ptr<Deployment> Deploy(const std::string& target, const std::string& relay, bool visitor_limits = false);

}  // namespace quorvel::bench
