#pragma once

#include <string>

namespace quorvel {

class Switchboard;

// The Prometheus text exposition (format 0.0.4) of everything the relay
// counts, with the connections open and the process's descriptors now: the
// page GET /metrics serves on the internal listener.
std::string MetricsText(const Switchboard& board);

}  // namespace quorvel
