/*
 * Counts observations into fixed buckets with relaxed atomics and turns them into cumulative
 * counts on reading.
 */
#include "log/metric.hpp"

#include <algorithm>

namespace quorvel {

Histogram::Histogram(std::initializer_list<double> bounds) {
  size_ = std::min(bounds.size(), kMaxBuckets);
  std::copy_n(bounds.begin(), size_, bounds_.begin());
}

void Histogram::Observe(double value) {
  // Picks the first bound not below the value, so bounds are inclusive: with {1, 5}, 5 goes to
  // bucket 1 and 7 to bucket 2, the +Inf one.
  const auto at = std::lower_bound(bounds_.begin(), bounds_.begin() + static_cast<std::ptrdiff_t>(size_), value);
  buckets_[static_cast<size_t>(at - bounds_.begin())].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.bounds.assign(bounds_.begin(), bounds_.begin() + static_cast<std::ptrdiff_t>(size_));
  uint64_t running = 0;
  for (size_t i = 0; i <= size_; ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  s.count = running;
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

}  // namespace quorvel
