#pragma once

#include "log/metric.hpp"

namespace quorvel {

// How long each commit takes (the whole group of work it holds, from the
// first statement to the commit) and how many pieces of work it holds.
struct CommitStats {
  Histogram seconds{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5};
  Histogram group_size{1, 2, 4, 8, 16, 32, 64, 128, 256};
};

}  // namespace quorvel
