#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

namespace quorvel {

// The bytes that messages still arriving hold, counted across connections
// against one ceiling. Each connection bounds its own message; this bounds
// them together, so that many peers each holding a message just short of its
// bound cannot take the memory of the process between them.
//
// Safe from any thread: a compare-and-swap per frame of a data message,
// nothing held.
class UnfinishedBytes {
 public:
  explicit UnfinishedBytes(uint64_t limit = std::numeric_limits<uint64_t>::max()) : limit_(limit) {}
  UnfinishedBytes(const UnfinishedBytes&) = delete;
  UnfinishedBytes& operator=(const UnfinishedBytes&) = delete;

  // Set before the first connection takes any.
  void SetLimit(uint64_t limit) { limit_.store(limit, std::memory_order_relaxed); }
  // Adds `bytes` to the total; false, adding nothing, when that would take
  // it beyond the limit.
  bool Take(uint64_t bytes);
  // Gives back bytes taken before.
  void Give(uint64_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }
  uint64_t Held() const { return held_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> limit_;
  std::atomic<uint64_t> held_{0};
};

}  // namespace quorvel
