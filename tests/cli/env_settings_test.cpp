#include <gtest/gtest.h>

#include <map>
#include <string>

#include "cli/env_settings.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace quorvel {
namespace {

Status Apply(RelayConfig& config, const std::map<std::string, std::string>& env) {
  return ApplyEnvSettings(config, [&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

TEST(EnvSettings, UnsetKeepsTheDefaultsAndSetValuesApply) {
  RelayConfig config;
  ASSERT_FALSE(Apply(config, {}));
  EXPECT_EQ(config.Limits.MaxSessionsPerConnection, VisitorLimits{}.MaxSessionsPerConnection);
  ASSERT_FALSE(Apply(config, {{"QUORVEL_MAX_SESSIONS_PER_CONNECTION", "7"},
                              {"QUORVEL_MESSAGE_RATE", "2.5"},
                              {"QUORVEL_MESSAGE_BURST", "9"},
                              {"QUORVEL_MAX_SESSION_BYTES_PER_DAY", "1048576"},
                              {"QUORVEL_MAX_UNFINISHED_MESSAGE_BYTES", "4194304"}}));
  EXPECT_EQ(config.Limits.MaxSessionsPerConnection, 7U);
  EXPECT_EQ(config.Limits.FramesPerSecond, 2.5);
  EXPECT_EQ(config.Limits.FrameBurst, 9U);
  EXPECT_EQ(config.Limits.MaxSessionBytesPerDay, 1048576U);
  EXPECT_EQ(config.Limits.MaxUnfinishedBytes, 4194304U);
}

TEST(EnvSettings, AMalformedValueNamesItsVariable) {
  const std::pair<std::string, std::string> cases[] = {
      {"QUORVEL_MAX_SESSIONS_PER_CONNECTION", "0"},  {"QUORVEL_MAX_SESSIONS_PER_CONNECTION", "-3"},
      {"QUORVEL_MESSAGE_RATE", "fast"},              {"QUORVEL_MESSAGE_RATE", "inf"},
      {"QUORVEL_MESSAGE_BURST", "12 "},              {"QUORVEL_MAX_SESSION_BYTES_PER_DAY", ""},
      {"QUORVEL_MAX_SESSION_BYTES_PER_DAY", "1e6"},  {"QUORVEL_MESSAGE_BURST", "99999999999999999999"},
      {"QUORVEL_MAX_UNFINISHED_MESSAGE_BYTES", "0"},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name + "=" + value);
    RelayConfig config;
    Status err = Apply(config, {{name, value}});
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->Text().starts_with("invalid " + name + ": \"" + value + "\"")) << err->Text();
  }
}

TEST(EnvSettings, TheProgramRefusesAMalformedValueWithOneLine) {
  testing::TempDir dir;
  const auto r = testing::RunChild({QUORVEL_BIN, "--port", "0", "--internal-port", "0"}, dir.Path(),
                                   {"QUORVEL_MESSAGE_RATE=often"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Logging errors to: quorvel.error.log\ninvalid QUORVEL_MESSAGE_RATE: \"often\" is not a number above 0\n");
}

TEST(EnvSettings, StoreAndRoutingAddresses) {
  RelayConfig config;
  ASSERT_FALSE(Apply(config, {{"QUORVEL_DATABASE_URL", "postgresql://relay@db.internal:5432/quorvel"},
                              {"QUORVEL_REDIS_URL", "redis://:secret@cache.internal:6380/2"},
                              {"QUORVEL_DATABASE_CONNECTIONS", "8"}}));
  EXPECT_EQ(config.DatabaseUrl, "postgresql://relay@db.internal:5432/quorvel");
  EXPECT_EQ(config.RedisUrl, "redis://:secret@cache.internal:6380/2");
  EXPECT_EQ(config.DatabaseConnections, 8U);

  const std::pair<std::map<std::string, std::string>, std::string> refused[] = {
      {{{"QUORVEL_DATABASE_URL", "mysql://db/quorvel"}},
       "invalid QUORVEL_DATABASE_URL: \"mysql://db/quorvel\" is not a postgresql:// address"},
      {{{"QUORVEL_DATABASE_CONNECTIONS", "0"}},
       "invalid QUORVEL_DATABASE_CONNECTIONS: \"0\" is not a whole number above 0"},
      {{{"QUORVEL_REDIS_URL", "redis://cache.internal"}},
       "QUORVEL_REDIS_URL needs QUORVEL_DATABASE_URL: relays joined by Redis share their sessions in PostgreSQL"},
  };
  for (const auto& [env, text] : refused) {
    SCOPED_TRACE(text);
    RelayConfig other;
    Status err = Apply(other, env);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text(), text);
  }
  RelayConfig bad_redis;
  Status err = Apply(bad_redis, {{"QUORVEL_DATABASE_URL", "postgresql://db/q"}, {"QUORVEL_REDIS_URL", "http://x"}});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Text().starts_with("invalid QUORVEL_REDIS_URL: ")) << err->Text();
}

TEST(EnvSettings, RedisWithoutPostgresqlIsRefusedAtStartWithOneLine) {
  testing::TempDir dir;
  const auto r = testing::RunChild({QUORVEL_BIN, "--port", "0", "--internal-port", "0"}, dir.Path(),
                                   {"QUORVEL_REDIS_URL=redis://127.0.0.1:1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Logging errors to: quorvel.error.log\nQUORVEL_REDIS_URL needs QUORVEL_DATABASE_URL: relays joined by "
            "Redis share their sessions in PostgreSQL\n");
}

}  // namespace
}  // namespace quorvel
