#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::bench {

// The relay under test, started as a child process on 127.0.0.1 with its
// database in a fresh folder; stopped (SIGKILL) when this goes. Its limits
// per visitor are lifted unless `visitor_limits` is set: a load generator's
// visitors send far faster than people.
class RelayProcess {
 public:
  // `env` adds "NAME=value" settings to the relay's environment.
  RelayProcess(const std::string& binary, uint16_t port, uint16_t internal_port,
               const std::vector<std::string>& extra_args = {}, bool visitor_limits = false,
               const std::vector<std::string>& env = {});
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  uint16_t Port() const { return port_; }
  uint16_t InternalPort() const { return internal_port_; }
  const std::string& Dir() const { return dir_; }

  // Resident memory in bytes, and CPU seconds (user + system) used so far.
  uint64_t Rss() const;
  double CpuSeconds() const;

 private:
  pid_t pid_ = -1;
  uint16_t port_;
  uint16_t internal_port_;
  std::string dir_;
};

// Resident memory in bytes of the process named as under /proc ("self" for
// this one).
uint64_t ResidentBytes(const std::string& proc);

// A port nobody listens on right now.
uint16_t FreePort();

// Whether something accepts on the loopback port.
bool Listening(uint16_t port);

// User and system CPU seconds of a process, 0 once it is gone.
double ProcessCpuSeconds(pid_t pid);

// Raises this process's open-file limit to its hard limit.
void RaiseFileLimit();

}  // namespace quorvel::bench
