#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "core/uuid.hpp"

namespace quorvel {

// What one visitor connection may take of the relay. The defaults are far
// above what a person typing, or a page resending after a reconnect, ever
// needs; they stop a script that loops. A visitor over a limit is closed
// with 1008 (policy violation); nothing it stored before is touched.
struct VisitorLimits {
  // Handshakes (new or resumed sessions) on one connection: each costs a
  // key agreement and a history's replay.
  uint64_t MaxSessionsPerConnection = 100;
  // Frames a connection may send: a steady rate per second and a burst.
  // Every frame counts, control frames and fragments included.
  double FramesPerSecond = 20;
  uint64_t FrameBurst = 50;
  // Bytes that visitor messages still arriving may hold together, across
  // every connection of the relay. About 45 messages of the largest size at
  // once: far more than visitors typing ever send together, and a bound on
  // what many connections each holding a message just short of the
  // message limit can take.
  uint64_t MaxUnfinishedBytes = uint64_t{64} << 20;
  // Plain-text bytes of visitor messages stored per session and UTC day.
  uint64_t MaxSessionBytesPerDay = uint64_t{64} << 20;
};

// A token bucket: `rate` tokens a second, holding at most `burst`.
class RateBucket {
 public:
  using Clock = std::chrono::steady_clock;

  RateBucket(double rate, uint64_t burst);
  // Takes a token; false when none is left.
  bool Take(Clock::time_point now = Clock::now());

 private:
  double rate_;
  double burst_;
  double tokens_;
  Clock::time_point last_;
};

// The bytes each session stored today (UTC), shared by every connection of
// the relay. Counts start again at midnight and when the relay restarts.
class SessionQuota {
 public:
  // Adds `bytes` to the session's count; false, adding nothing, when that
  // would go over `max_per_day`.
  bool Charge(const Uuid& session, uint64_t bytes, uint64_t max_per_day,
              std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  // Gives back bytes charged for a message that was not stored.
  void Refund(const Uuid& session, uint64_t bytes);

 private:
  std::mutex mu_;
  int64_t day_ = 0;
  std::unordered_map<Uuid, uint64_t> bytes_;
};

}  // namespace quorvel
