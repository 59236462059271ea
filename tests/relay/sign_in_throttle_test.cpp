// The throttle of failed sign-ins: per address and per name, growing
// lock-outs, forgetting, and its bounded tables.
#include "server/relay/sign_in_throttle.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

const auto kStart = std::chrono::steady_clock::time_point() + hours(1000);

TEST(SignInThrottle, LockOutsFollowTheFifthFailureAndDoubleUpToTheCap) {
  SignInThrottle throttle({.free_failures = 5, .first_lockout = seconds(5), .max_lockout = seconds(60),
                           .forget_after = hours(1), .max_keys = 100});
  auto t = kStart;
  for (int i = 1; i <= 4; ++i) {
    throttle.Failed("10.0.0.1", "alice", t);
    ASSERT_EQ(throttle.LockedFor("10.0.0.1", "alice", t), std::nullopt) << i;
  }
  // Each further failure, made once the last lock-out is over: 5, 10, 20,
  // 40, then the 60 s cap.
  for (const int expected : {5, 10, 20, 40, 60, 60}) {
    throttle.Failed("10.0.0.1", "alice", t);
    EXPECT_EQ(throttle.LockedFor("10.0.0.1", "alice", t), seconds(expected));
    EXPECT_EQ(throttle.LockedFor("10.0.0.1", "alice", t + seconds(expected) - std::chrono::milliseconds(1500)),
              seconds(2))
        << "rounded up";
    t += seconds(expected);
    EXPECT_EQ(throttle.LockedFor("10.0.0.1", "alice", t), std::nullopt);
  }
}

TEST(SignInThrottle, AddressAndNameAreCountedApart) {
  SignInThrottle throttle;
  // Five names from one address lock the address, not the names.
  for (int i = 0; i < 5; ++i) throttle.Failed("10.0.0.1", "name" + std::to_string(i), kStart);
  EXPECT_TRUE(throttle.LockedFor("10.0.0.1", "bob", kStart));
  EXPECT_FALSE(throttle.LockedFor("10.0.0.2", "name0", kStart));
  // One name from five addresses locks the name, not the addresses.
  for (int i = 0; i < 5; ++i) throttle.Failed("10.1.0." + std::to_string(i), "carol", kStart);
  EXPECT_TRUE(throttle.LockedFor("10.9.9.9", "carol", kStart));
  EXPECT_FALSE(throttle.LockedFor("10.1.0.0", "bob", kStart));
}

TEST(SignInThrottle, SuccessAndTimeForget) {
  SignInThrottle throttle;
  for (int i = 0; i < 4; ++i) throttle.Failed("10.0.0.1", "alice", kStart);
  throttle.Succeeded("10.0.0.1", "alice");
  throttle.Failed("10.0.0.1", "alice", kStart);
  EXPECT_FALSE(throttle.LockedFor("10.0.0.1", "alice", kStart)) << "counted from nothing after a sign-in";

  for (int i = 0; i < 3; ++i) throttle.Failed("10.0.0.1", "alice", kStart);
  // An hour later the four failures are forgotten: the fifth starts anew.
  throttle.Failed("10.0.0.1", "alice", kStart + hours(1));
  EXPECT_FALSE(throttle.LockedFor("10.0.0.1", "alice", kStart + hours(1)));
}

TEST(SignInThrottle, FullTablesPushOutTheOldestFailure) {
  SignInThrottle throttle({.free_failures = 1, .first_lockout = minutes(10), .max_lockout = minutes(10),
                           .forget_after = hours(1), .max_keys = 3});
  throttle.Failed("a", "n", kStart);
  throttle.Failed("b", "n", kStart + seconds(1));
  throttle.Failed("c", "n", kStart + seconds(2));
  throttle.Failed("d", "n", kStart + seconds(3));
  const auto now = kStart + seconds(4);
  EXPECT_FALSE(throttle.LockedFor("a", "other", now)) << "the oldest address went";
  for (const char* address : {"b", "c", "d"}) EXPECT_TRUE(throttle.LockedFor(address, "other", now)) << address;
  // Long names share one key per prefix.
  const std::string long_name(1000, 'x');
  throttle.Failed("e", long_name + "1", now);
  EXPECT_TRUE(throttle.LockedFor("z", long_name + "2", now));
}

}  // namespace
}  // namespace quorvel
