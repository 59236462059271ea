#pragma once

#include <string>

#include "cli/option_parser.hpp"

namespace quorvel {

// The manual page (roff, man macros) of a command, with the same option list
// as its help: built from the option table, never written by hand.
std::string ManPage(const CommandDef& command);

}  // namespace quorvel
