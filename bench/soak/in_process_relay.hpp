#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "server/relay/relay.hpp"

namespace quorvel::bench {

// The relay run inside this process on 127.0.0.1 with ephemeral ports, its
// database in a fresh folder and its log records dropped. Unlike a child
// process it is taken down in order when it goes, so that a leak checker
// running at exit sees only what the relay failed to free.
class InProcessRelay {
 public:
  InProcessRelay();
  ~InProcessRelay();
  InProcessRelay(const InProcessRelay&) = delete;
  InProcessRelay& operator=(const InProcessRelay&) = delete;

  uint16_t Port() const { return relay_->PublicPort(); }
  uint16_t InternalPort() const { return relay_->InternalPort(); }

 private:
  std::string dir_;
  std::unique_ptr<Relay> relay_;
  std::thread thread_;
};

}  // namespace quorvel::bench
