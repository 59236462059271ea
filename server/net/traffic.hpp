#pragma once

#include "log/metric.hpp"

namespace quorvel {

// The message bytes the connections of one listener read and wrote.
struct Traffic {
  Counter Received;
  Counter Sent;
};

}  // namespace quorvel
