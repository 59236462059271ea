#pragma once

#include <span>

namespace quorvel {

// The whole life of the process after main: start-up, then the server.
// Returns the exit status.
int RunRelay(std::span<const char* const> args);

}  // namespace quorvel
