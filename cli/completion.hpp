#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "cli/option_parser.hpp"

namespace quorvel {

// The shells a completion script can be had for, in the order users are told.
inline constexpr std::array<std::string_view, 5> kCompletionShells = {
    "bash", "zsh", "fish", "powershell", "nushell"};

// The completion script for a shell named in lower case, offering every
// option of the command, the completion word and, after it, the shell names;
// nothing for a shell not in the list.
std::optional<std::string> CompletionScript(std::string_view shell, const CommandDef& command);

}  // namespace quorvel
