/*
 * Counts bytes against a shared limit, retrying its compare-and-swap so that concurrent callers
 * cannot overshoot it together.
 */
#include "server/net/unfinished_bytes.hpp"

namespace quorvel {

bool UnfinishedBytes::Take(uint64_t bytes) {
  const uint64_t limit = limit_.load(std::memory_order_relaxed);
  uint64_t held = held_.load(std::memory_order_relaxed);
  do {
    // Subtracting avoids overflow: with limit 100 and held 90, taking 20 fails because 90 > 80.
    if (bytes > limit || held > limit - bytes) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

}  // namespace quorvel
