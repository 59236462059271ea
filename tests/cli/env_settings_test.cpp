/*
 * Checks how environment variables become relay settings, at two levels. Most tests call
 * ApplyEnvSettings through a helper that reads variables from a map, so the real environment plays
 * no part, and then look at the filled config or the error text. Two tests start the real program
 * with a bad environment and expect exit status 1 and one line of explanation after the log
 * notice.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cli/env_settings.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace quorvel {
namespace {

// Exactly 32 characters, the shortest length accepted, so this key also tests the lower limit.
constexpr const char* kClusterKey = "0123456789abcdef0123456789abcdef";
constexpr const char* kNoClusterKey =
    "QUORVEL_REDIS_URL needs QUORVEL_CLUSTER_KEY: relays joined by Redis take from it only what a relay with the "
    "same key signed";

// Stands in for the process environment. A name missing from the map gives a null pointer, while a
// name mapped to "" gives an empty string, so tests can tell unset from set but empty. The
// returned pointers refer to strings inside env, which lives until the call ends.
Status Apply(RelayConfig& config, const std::map<std::string, std::string>& env) {
  return ApplyEnvSettings(config, [&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

TEST(EnvSettings, UnsetKeepsTheDefaultsAndSetValuesApply) {
  RelayConfig config;
  // A Status that tests false means success; one that tests true holds the error and its text.
  ASSERT_FALSE(Apply(config, {}));
  // Compared with a fresh VisitorLimits, so changing the default does not break this test.
  EXPECT_EQ(config.Limits.MaxSessionsPerConnection, VisitorLimits{}.MaxSessionsPerConnection);
  ASSERT_FALSE(Apply(config, {{"QUORVEL_MAX_SESSIONS_PER_CONNECTION", "7"},
                              {"QUORVEL_MESSAGE_RATE", "2.5"},
                              {"QUORVEL_MESSAGE_BURST", "9"},
                              {"QUORVEL_MAX_SESSION_BYTES_PER_DAY", "1048576"},
                              {"QUORVEL_MAX_UNFINISHED_MESSAGE_BYTES", "4194304"}}));
  EXPECT_EQ(config.Limits.MaxSessionsPerConnection, 7U);
  // Exact comparison works because 2.5 has an exact binary form.
  EXPECT_EQ(config.Limits.FramesPerSecond, 2.5);
  EXPECT_EQ(config.Limits.FrameBurst, 9U);
  EXPECT_EQ(config.Limits.MaxSessionBytesPerDay, 1048576U);
  EXPECT_EQ(config.Limits.MaxUnfinishedBytes, 4194304U);
}

TEST(EnvSettings, AMalformedValueNamesItsVariable) {
  // These cover the edges of number parsing: zero, a sign, words, infinity, a trailing space, an
  // exponent and an empty value. The twenty nines exceed the largest 64-bit unsigned number, about
  // 1.8 times 10 to the 19th, so overflow must be refused and not wrapped or clamped.
  const std::pair<std::string, std::string> cases[] = {
      {"QUORVEL_MAX_SESSIONS_PER_CONNECTION", "0"},  {"QUORVEL_MAX_SESSIONS_PER_CONNECTION", "-3"},
      {"QUORVEL_MESSAGE_RATE", "fast"},              {"QUORVEL_MESSAGE_RATE", "inf"},
      {"QUORVEL_MESSAGE_BURST", "12 "},              {"QUORVEL_MAX_SESSION_BYTES_PER_DAY", ""},
      {"QUORVEL_MAX_SESSION_BYTES_PER_DAY", "1e6"},  {"QUORVEL_MESSAGE_BURST", "99999999999999999999"},
      {"QUORVEL_MAX_UNFINISHED_MESSAGE_BYTES", "0"},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name + "=" + value);
    // A new config for each case, so nothing set by an earlier one carries over.
    RelayConfig config;
    Status err = Apply(config, {{name, value}});
    ASSERT_TRUE(err);
    // Only the start is compared, because the reason that follows depends on the kind of value.
    EXPECT_TRUE(err->Text().starts_with("invalid " + name + ": \"" + value + "\"")) << err->Text();
  }
}

TEST(EnvSettings, ConsoleSettings) {
  RelayConfig config;
  ASSERT_FALSE(Apply(config, {}));
  EXPECT_EQ(config.Console.OperatorsFile, "");
  EXPECT_FALSE(config.Console.SecureCookie);
  EXPECT_EQ(config.Console.IdleTimeout, std::chrono::minutes(30));
  EXPECT_EQ(config.Console.AbsoluteTimeout, std::chrono::hours(12));
  // The timeouts are given in whole seconds: "600" becomes ten minutes and "3600" one hour,
  // replacing the defaults of 30 minutes and 12 hours.
  ASSERT_FALSE(Apply(config, {{"QUORVEL_OPERATORS_FILE", "/etc/quorvel/operators"},
                              {"QUORVEL_CONSOLE_SECURE_COOKIE", "1"},
                              {"QUORVEL_CONSOLE_IDLE_TIMEOUT", "600"},
                              {"QUORVEL_CONSOLE_ABSOLUTE_TIMEOUT", "3600"}}));
  EXPECT_EQ(config.Console.OperatorsFile, "/etc/quorvel/operators");
  EXPECT_TRUE(config.Console.SecureCookie);
  EXPECT_EQ(config.Console.IdleTimeout, std::chrono::seconds(600));
  EXPECT_EQ(config.Console.AbsoluteTimeout, std::chrono::seconds(3600));

  // An empty operators file is the default when the variable is unset, yet setting it to an empty
  // value is an error. The last value is one second more than seven days (7 * 86400 = 604800).
  const std::pair<std::string, std::string> refused[] = {
      {"QUORVEL_OPERATORS_FILE", ""},
      {"QUORVEL_CONSOLE_SECURE_COOKIE", "yes"},
      {"QUORVEL_CONSOLE_IDLE_TIMEOUT", "0"},
      {"QUORVEL_CONSOLE_ABSOLUTE_TIMEOUT", "604801"},
  };
  for (const auto& [name, value] : refused) {
    RelayConfig other;
    Status err = Apply(other, {{name, value}});
    ASSERT_TRUE(err) << name;
    EXPECT_TRUE(err->Text().starts_with("invalid " + name + ": ")) << err->Text();
  }
}

TEST(EnvSettings, TheProgramRefusesAMalformedValueWithOneLine) {
  testing::TempDir dir;
  const auto r = testing::RunChild({QUORVEL_BIN, "--port", "0", "--internal-port", "0"}, dir.Path(),
                                   {"QUORVEL_MESSAGE_RATE=often"});
  // A bad variable ends the program with 1, whereas a bad command line argument ends it with 2.
  // The message goes to standard output, after the line naming the log file.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Logging errors to: quorvel.error.log\ninvalid QUORVEL_MESSAGE_RATE: \"often\" is not a number above 0\n");
}

TEST(EnvSettings, StoreAndRoutingAddresses) {
  RelayConfig config;
  ASSERT_FALSE(Apply(config, {{"QUORVEL_DATABASE_URL", "postgresql://relay@db.internal:5432/quorvel"},
                              {"QUORVEL_REDIS_URL", "redis://:secret@cache.internal:6380/2"},
                              {"QUORVEL_CLUSTER_KEY", kClusterKey},
                              {"QUORVEL_DATABASE_CONNECTIONS", "8"}}));
  // Both addresses are kept exactly as given, including the user, password and database parts.
  EXPECT_EQ(config.DatabaseUrl, "postgresql://relay@db.internal:5432/quorvel");
  EXPECT_EQ(config.RedisUrl, "redis://:secret@cache.internal:6380/2");
  EXPECT_EQ(config.DatabaseConnections, 8U);
  EXPECT_EQ(config.ClusterKey, kClusterKey);

  // Each pair is an environment and the complete error text. With Redis alone, both the database
  // and the key are missing and the database is the one reported; once the database is set, the
  // error moves on to the key.
  const std::pair<std::map<std::string, std::string>, std::string> refused[] = {
      {{{"QUORVEL_DATABASE_URL", "mysql://db/quorvel"}},
       "invalid QUORVEL_DATABASE_URL: \"mysql://db/quorvel\" is not a postgresql:// address"},
      {{{"QUORVEL_DATABASE_CONNECTIONS", "0"}},
       "invalid QUORVEL_DATABASE_CONNECTIONS: \"0\" is not a whole number above 0"},
      {{{"QUORVEL_REDIS_URL", "redis://cache.internal"}},
       "QUORVEL_REDIS_URL needs QUORVEL_DATABASE_URL: relays joined by Redis share their sessions in PostgreSQL"},
      {{{"QUORVEL_REDIS_URL", "redis://cache.internal"}, {"QUORVEL_DATABASE_URL", "postgresql://db/q"}},
       kNoClusterKey},
      // The key is a secret: a refusal tells its length, never its text.
      {{{"QUORVEL_CLUSTER_KEY", "hunter2-but-longer-than-that"}},
       "invalid QUORVEL_CLUSTER_KEY: 28 characters, fewer than 32"},
  };
  for (const auto& [env, text] : refused) {
    SCOPED_TRACE(text);
    RelayConfig other;
    Status err = Apply(other, env);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text(), text);
  }
  RelayConfig bad_redis;
  // No cluster key is set here either, yet the malformed address is what gets reported, so the
  // address is checked before the key requirement.
  Status err = Apply(bad_redis, {{"QUORVEL_DATABASE_URL", "postgresql://db/q"}, {"QUORVEL_REDIS_URL", "http://x"}});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Text().starts_with("invalid QUORVEL_REDIS_URL: ")) << err->Text();
}

TEST(EnvSettings, RedisWithoutPostgresqlOrClusterKeyIsRefusedAtStartWithOneLine) {
  // The same rules seen from outside the process. The first case has a valid key but no database,
  // the second a database but no key, and the third has both but a key of 5 characters.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"QUORVEL_REDIS_URL=redis://127.0.0.1:1", std::string("QUORVEL_CLUSTER_KEY=") + kClusterKey},
       "QUORVEL_REDIS_URL needs QUORVEL_DATABASE_URL: relays joined by Redis share their sessions in PostgreSQL"},
      {{"QUORVEL_REDIS_URL=redis://127.0.0.1:1", "QUORVEL_DATABASE_URL=postgresql://127.0.0.1:1/q"},
       kNoClusterKey},
      {{"QUORVEL_REDIS_URL=redis://127.0.0.1:1", "QUORVEL_DATABASE_URL=postgresql://127.0.0.1:1/q",
        "QUORVEL_CLUSTER_KEY=short"},
       "invalid QUORVEL_CLUSTER_KEY: 5 characters, fewer than 32"},
  };
  for (const auto& [env, line] : cases) {
    SCOPED_TRACE(line);
    testing::TempDir dir;
    const auto r = testing::RunChild({QUORVEL_BIN, "--port", "0", "--internal-port", "0"}, dir.Path(), env);
    EXPECT_EQ(r.status, 1);
    // The whole output is compared, so a refused start may print nothing else, such as a
    // connection message.
    EXPECT_EQ(r.out, "Logging errors to: quorvel.error.log\n" + line + "\n");
  }
}

}  // namespace
}  // namespace quorvel
