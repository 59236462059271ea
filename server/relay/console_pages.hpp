#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// The console's pages, plain HTML built in memory, every text that comes
// from a request escaped. Their stylesheet and the signed-in page's script
// are files of their own (server/console), served from memory.

// Where the operators file is missing: how to make one.
std::string ConsoleSetupPage();
// The sign-in form, with a message above it (none when empty) and the name
// given before filled in.
std::string ConsoleSignInPage(std::string_view message, std::string_view name);
// Signed in: who, the sign-out button carrying the session's token, and the
// empty panes that the console's script fills.
std::string ConsoleSignedInPage(std::string_view name, std::string_view csrf);

}  // namespace quorvel
