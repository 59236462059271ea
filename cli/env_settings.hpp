#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "server/relay/relay.hpp"

namespace quorvel {

// One setting read from the environment: the settings beyond the command
// line, which stays as it is. Unset means the built-in behaviour.
struct EnvSettingDef {
  std::string_view name;          // QUORVEL_...
  std::string_view value_text;    // what the value is, for the documentation
  std::string_view description;   // for the documentation
  std::string_view default_text;  // what unset means
  // Puts a value into the configuration; an error for a malformed one.
  Status (*apply)(std::string_view value, RelayConfig& config);
};

// Every setting read from the environment, in the order documented.
std::span<const EnvSettingDef> EnvSettings();

// Reads every set QUORVEL_* setting through `getenv` into `config`. A
// malformed value fails with "invalid <name>: <why>".
Status ApplyEnvSettings(RelayConfig& config,
                        const std::function<const char*(const char*)>& getenv);

}  // namespace quorvel
