#pragma once

#include <string_view>

#include "core/error.hpp"

namespace quorvel {

// An error for a failed OpenSSL call: "what: <library reason>", or just
// "what" when the library queued no reason. Empties the thread's OpenSSL
// error queue so that a later failure does not report a stale reason.
Error OpenSslError(std::string_view what);

}  // namespace quorvel
