#pragma once

// Slows down guessing of operators' passwords.
//
// Failed sign-ins are counted per address and per name, apart: a guesser
// who spreads over many addresses still meets the name's count, and one who
// tries many names from one address meets the address's. The first few
// failures cost nothing; after them each further failure locks the key out
// for twice as long as the one before, from a few seconds up to a cap, as
// OWASP's authentication guidance suggests instead of a lockout with no end
// (which would let anyone lock an operator out for good). A lock-out asks
// for no password check at all, so it also spares the relay's CPU. A key
// without failures for a while is forgotten, and so is every key once it
// signs in.
//
// Each table is bounded: when full, a new key pushes out the one whose last
// failure is oldest. Filling a table takes as many failed sign-ins, each of
// them throttled in the other table, so the bound does not open a way
// around the throttle that is cheaper than the guessing it slows.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorvel {

struct SignInThrottleLimits {
  uint32_t free_failures = 5;  // the failure that starts the first lock-out
  std::chrono::seconds first_lockout{5};
  std::chrono::seconds max_lockout{std::chrono::minutes(15)};
  // A key whose last failure is this old starts again from nothing.
  std::chrono::seconds forget_after{std::chrono::hours(1)};
  size_t max_keys = 4096;  // per table
};

class SignInThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SignInThrottle(SignInThrottleLimits limits = {}) : limits_(limits) {}

  // How long the address or the name is still locked out (the longer of
  // the two), or none when a sign-in may be tried now.
  std::optional<std::chrono::seconds> LockedFor(std::string_view address, std::string_view name,
                                                Clock::time_point now = Clock::now()) const;
  // Counts a failed sign-in against both.
  void Failed(std::string_view address, std::string_view name, Clock::time_point now = Clock::now());
  // Forgets both after a sign-in.
  void Succeeded(std::string_view address, std::string_view name);

 private:
  struct Record {
    uint32_t failures = 0;
    Clock::time_point last_failure;
    Clock::time_point locked_until;
  };
  using Table = std::unordered_map<std::string, Record>;

  std::optional<Clock::duration> Locked(const Table& table, std::string_view key, Clock::time_point now) const;
  void Count(Table& table, std::string_view key, Clock::time_point now);

  const SignInThrottleLimits limits_;
  mutable std::mutex mu_;
  Table addresses_;
  Table names_;
};

}  // namespace quorvel
