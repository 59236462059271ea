/*
 * Counts failed sign-ins in two tables, by address and by name, and turns the counts into growing
 * lock-outs. Failed and Succeeded change both tables, LockedFor only reads them, and one mutex
 * covers all three. Nothing runs on a timer: an old record is reset at its key's next failure, or
 * goes when a new key needs its room.
 */
#include "server/relay/sign_in_throttle.hpp"

#include <algorithm>

namespace quorvel {

namespace {

// Names longer than any operator's still share one key per prefix, so that
// a long name costs no more memory than a short one.
constexpr size_t kMaxKey = 128;

std::string Key(std::string_view text) { return std::string(text.substr(0, kMaxKey)); }

}  // namespace

std::optional<SignInThrottle::Clock::duration> SignInThrottle::Locked(const Table& table, std::string_view key,
                                                                      Clock::time_point now) const {
  const auto it = table.find(Key(key));
  // A lock-out ending exactly at now is over, so a returned time is above zero and LockedFor's
  // rounding up gives at least one second.
  if (it == table.end() || it->second.locked_until <= now) return std::nullopt;
  return it->second.locked_until - now;
}

std::optional<std::chrono::seconds> SignInThrottle::LockedFor(std::string_view address, std::string_view name,
                                                              Clock::time_point now) const {
  std::lock_guard lock(mu_);
  const auto by_address = Locked(addresses_, address, now);
  const auto by_name = Locked(names_, name, now);
  if (!by_address && !by_name) return std::nullopt;
  const Clock::duration left = std::max(by_address.value_or(Clock::duration::zero()),
                                        by_name.value_or(Clock::duration::zero()));
  // Whole seconds, rounded up: a client told 0 would try again at once.
  return std::chrono::ceil<std::chrono::seconds>(left);
}

void SignInThrottle::Count(Table& table, std::string_view key, Clock::time_point now) {
  auto it = table.find(Key(key));
  if (it == table.end()) {
    // Only a key not yet in the table pushes another out. The search walks the whole table under
    // the lock, and needs max_keys to be at least one.
    if (table.size() >= limits_.max_keys) {
      const auto oldest = std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
        return a.second.last_failure < b.second.last_failure;
      });
      table.erase(oldest);
    }
    it = table.emplace(Key(key), Record{}).first;
  }
  Record& r = it->second;
  // Done before the new failure is counted, so a key quiet for long enough is back at one failure.
  if (r.failures > 0 && now - r.last_failure >= limits_.forget_after) r = Record{};
  ++r.failures;
  r.last_failure = now;
  if (r.failures >= limits_.free_failures) {
    // 1, 2, 4, ... times the first lock-out, up to the cap.
    const uint32_t doublings = std::min<uint32_t>(r.failures - limits_.free_failures, 20);
    // With the default limits the fifth failure locks for 5 s, the sixth for 10 s and the twelfth
    // for 640 s; the thirteenth would come to 1280 s and is held to 900 s. Stopping at 20
    // doublings keeps the shift in range however high the count goes.
    const auto lockout = std::min<std::chrono::seconds>(limits_.first_lockout * (int64_t{1} << doublings),
                                                        limits_.max_lockout);
    r.locked_until = now + lockout;
  }
}

void SignInThrottle::Failed(std::string_view address, std::string_view name, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Count(addresses_, address, now);
  Count(names_, name, now);
}

void SignInThrottle::Succeeded(std::string_view address, std::string_view name) {
  std::lock_guard lock(mu_);
  addresses_.erase(Key(address));
  names_.erase(Key(name));
}

}  // namespace quorvel
