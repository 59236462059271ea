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
                              {"QUORVEL_MAX_SESSION_BYTES_PER_DAY", "1048576"}}));
  EXPECT_EQ(config.Limits.MaxSessionsPerConnection, 7U);
  EXPECT_EQ(config.Limits.FramesPerSecond, 2.5);
  EXPECT_EQ(config.Limits.FrameBurst, 9U);
  EXPECT_EQ(config.Limits.MaxSessionBytesPerDay, 1048576U);
}

TEST(EnvSettings, AMalformedValueNamesItsVariable) {
  const std::pair<std::string, std::string> cases[] = {
      {"QUORVEL_MAX_SESSIONS_PER_CONNECTION", "0"},  {"QUORVEL_MAX_SESSIONS_PER_CONNECTION", "-3"},
      {"QUORVEL_MESSAGE_RATE", "fast"},              {"QUORVEL_MESSAGE_RATE", "inf"},
      {"QUORVEL_MESSAGE_BURST", "12 "},              {"QUORVEL_MAX_SESSION_BYTES_PER_DAY", ""},
      {"QUORVEL_MAX_SESSION_BYTES_PER_DAY", "1e6"},  {"QUORVEL_MESSAGE_BURST", "99999999999999999999"},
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

}  // namespace
}  // namespace quorvel
