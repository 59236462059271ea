#pragma once

#include <cstdint>
#include <string>

#include "logger.hpp"

namespace quorvel {

// The server context: one per process, shared by every connection.
struct WebServer {
  std::string Host;
  uint64_t Port = 0;
  std::string InternalWSHost;
  uint64_t InternalWSPort = 0;
  std::string DbName;
  quorvel::Logger Logger;
};

}  // namespace quorvel
