#pragma once

#include <cstdint>
#include <string_view>

#include "server/net/ws_protocol.hpp"

namespace quorvel {

// Why the relay closes a connection of its own accord, and what the peer is
// told: every channel's close-code policy, in one place. The protocol's own
// failures (1002 a broken rule, 1007 text that is not UTF-8, 1009 a message
// over the channel's bound, 1013 no room left for unfinished messages) are
// the RFC's answers, given where frames are parsed; a peer's own close is
// answered with its code.
enum class CloseWhy : uint8_t {
  kShutdown,         // either channel: the relay is going away
  kTooManyFrames,    // a visitor over its frame budget
  kTooManySessions,  // a visitor over its handshakes per connection
  kDailyLimit,       // a visitor's session over its bytes per day
  kNotStored,        // a visitor's message the store refused: it must send it again
  kNotKeepingUp,     // a visitor that does not read its replies
  kSignedOut,        // a console whose sign-in ended (sign-out, timeout)
  kConsoleBehind,    // a console that does not read what it is sent
};

struct CloseRule {
  uint16_t code;
  std::string_view reason;  // the close frame's reason
  // Visitor limits: the "limit" of the warning line; empty for the others.
  std::string_view limit;
};

constexpr CloseRule RuleFor(CloseWhy why) {
  switch (why) {
    case CloseWhy::kShutdown:
      return {WSClose::kGoingAway, "going away", ""};
    case CloseWhy::kTooManyFrames:
      return {WSClose::kPolicy, "too many messages", "frames per second"};
    case CloseWhy::kTooManySessions:
      return {WSClose::kPolicy, "too many sessions", "sessions per connection"};
    case CloseWhy::kDailyLimit:
      return {WSClose::kPolicy, "daily limit reached", "bytes per session per day"};
    case CloseWhy::kNotStored:
      return {WSClose::kInternalError, "message not stored", ""};
    case CloseWhy::kNotKeepingUp:
      // Try again later: the visitor finds its replies in the history when
      // it resumes.
      return {WSClose::kTryAgainLater, "not keeping up", ""};
    case CloseWhy::kSignedOut:
      // A code of the application's range: the page goes back to sign-in
      // instead of reconnecting.
      return {4401, "session ended", ""};
    case CloseWhy::kConsoleBehind:
      // The page reconnects and is sent everything afresh.
      return {WSClose::kTryAgainLater, "not keeping up", ""};
  }
  return {WSClose::kInternalError, "", ""};
}

}  // namespace quorvel
