/*
 * Two limiters: a token bucket that refills by the time elapsed whenever a token is asked for, and
 * a daily byte count per session, kept under a mutex.
 */
#include "server/relay/visitor_limits.hpp"

#include <algorithm>

namespace quorvel {

RateBucket::RateBucket(double rate, uint64_t burst)
    : rate_(rate), burst_(static_cast<double>(burst)), tokens_(static_cast<double>(burst)), last_(Clock::now()) {}

bool RateBucket::Take(Clock::time_point now) {
  const std::chrono::duration<double> elapsed = now - last_;
  last_ = now;
  tokens_ = std::min(burst_, tokens_ + elapsed.count() * rate_);
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

bool SessionQuota::Charge(const Uuid& session, uint64_t bytes, uint64_t max_per_day,
                          std::chrono::system_clock::time_point now) {
  const int64_t day = std::chrono::floor<std::chrono::days>(now).time_since_epoch().count();
  std::lock_guard lock(mu_);
  if (day != day_) {
    bytes_.clear();
    day_ = day;
  }
  uint64_t& used = bytes_[session];
  // The first test keeps the subtraction from wrapping. With a limit of 100 and 30 bytes, a
  // session at 70 passes and one at 71 is refused.
  if (bytes > max_per_day || used > max_per_day - bytes) return false;
  used += bytes;
  return true;
}

void SessionQuota::Refund(const Uuid& session, uint64_t bytes) {
  std::lock_guard lock(mu_);
  auto it = bytes_.find(session);
  if (it != bytes_.end()) it->second -= std::min(it->second, bytes);
}

}  // namespace quorvel
