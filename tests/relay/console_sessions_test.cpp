// The console's session store: its two timeouts, its bound, and the ids
// and tokens it draws.
#include "server/relay/console_sessions.hpp"

#include <gtest/gtest.h>

#include <set>

namespace quorvel {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Open and Find take the time as an argument, so the tests step through hours without sleeping,
// counting from this one point.
const auto kStart = std::chrono::steady_clock::time_point() + std::chrono::hours(1000);

TEST(ConsoleSessions, IdleAndAbsoluteTimeoutsEndASessionOnTheServer) {
  ConsoleSessions sessions({.idle = minutes(30), .absolute = minutes(90), .max_sessions = 10});
  const std::string idle = sessions.Open("alice", kStart);
  ASSERT_TRUE(sessions.Find(idle, kStart + minutes(29)));
  // Each use restarts the idle time.
  ASSERT_TRUE(sessions.Find(idle, kStart + minutes(58)));
  // The last use was at minute 58, so minute 88 is exactly 30 minutes later: a session ends on
  // reaching the idle time, not just after it.
  EXPECT_FALSE(sessions.Find(idle, kStart + minutes(88)));
  // Minute 60 is only two minutes after the last use, so a store that merely compared times would
  // find the session again.
  EXPECT_FALSE(sessions.Find(idle, kStart + minutes(60))) << "an expired session is gone, not only hidden";

  const std::string busy = sessions.Open("bob", kStart);
  // The uses fall at minutes 20, 40, 60 and 80, never 30 apart, so at minute 90 only the absolute
  // timeout can end the session.
  for (int m = 20; m < 90; m += 20) ASSERT_TRUE(sessions.Find(busy, kStart + minutes(m))) << m;
  EXPECT_FALSE(sessions.Find(busy, kStart + minutes(90))) << "used all along, yet past the absolute timeout";
}

TEST(ConsoleSessions, FindGivesTheOperatorAndTokenAndCloseEndsIt) {
  ConsoleSessions sessions;
  const std::string id = sessions.Open("alice", kStart);
  const auto found = sessions.Find(id, kStart);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "alice");
  // Unpadded base64url carries 6 bits a character, and 43 is the fewest that hold 256 bits.
  EXPECT_EQ(found->csrf.size(), 43u);
  EXPECT_NE(found->csrf, id);
  EXPECT_FALSE(sessions.Find(id.substr(1), kStart));
  EXPECT_FALSE(sessions.Find("", kStart));
  sessions.Close(id);
  EXPECT_FALSE(sessions.Find(id, kStart));
}

TEST(ConsoleSessions, AFullStorePushesOutTheSessionUnusedLongest) {
  ConsoleSessions sessions({.idle = minutes(30), .absolute = minutes(90), .max_sessions = 3});
  const std::string a = sessions.Open("a", kStart);
  const std::string b = sessions.Open("b", kStart + seconds(1));
  const std::string c = sessions.Open("c", kStart + seconds(2));
  // This moves a's last use from second 0 to second 3, which leaves b, at second 1, as the oldest
  // when d needs room.
  ASSERT_TRUE(sessions.Find(a, kStart + seconds(3)));  // a is now used after b
  const std::string d = sessions.Open("d", kStart + seconds(4));
  EXPECT_EQ(sessions.Size(), 3u);
  EXPECT_FALSE(sessions.Find(b, kStart + seconds(5)));
  // These are the last uses of a, c and d, so at 31 minutes 4 seconds they have been idle for 30
  // minutes 59 seconds and have expired.
  for (const std::string& id : {a, c, d}) EXPECT_TRUE(sessions.Find(id, kStart + seconds(5)));

  // Expired sessions make room before any live one is pushed out.
  const std::string e = sessions.Open("e", kStart + minutes(31) + seconds(4));
  EXPECT_TRUE(sessions.Find(e, kStart + minutes(31) + seconds(5)));
}

TEST(ConsoleSessions, TokensAreDistinctUrlSafeAndComparedWhole) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string token = RandomToken();
    ASSERT_EQ(token.size(), 43u);  // 256 bits in base64url
    ASSERT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << token;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_TRUE(SameToken("abc", "abc"));
  EXPECT_FALSE(SameToken("abc", "abd"));
  // A matching start is not enough; the lengths must agree too.
  EXPECT_FALSE(SameToken("abc", "ab"));
  EXPECT_FALSE(SameToken("", "a"));
}

}  // namespace
}  // namespace quorvel
