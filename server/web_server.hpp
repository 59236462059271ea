#pragma once

#include <cstdint>
#include <string>

#include "core/error.hpp"
#include "logger.hpp"
#include "server/ws_upgrader.hpp"

namespace quorvel {

// The server context: one per process, shared by every connection.
struct WebServer {
  std::string Host;
  uint64_t Port = 0;
  std::string InternalWSHost;
  uint64_t InternalWSPort = 0;
  WSUpgrader Upgrader;
  std::string DbName;
  quorvel::Logger Logger;

  // Connects the database, then serves the internal and the public listener
  // for the rest of the process's life. Returns only when the process must
  // end, with its exit status: 1 when the database cannot be connected or a
  // listener cannot start or stops serving (its error record written). A
  // fault raised on the way, or escaping an accept loop, leaves Open as an
  // exception on the calling thread, for the fault guard.
  [[nodiscard]] int Open();

  // Opens and prepares the database; an error when it cannot.
  Status ConnectDB();
};

}  // namespace quorvel
