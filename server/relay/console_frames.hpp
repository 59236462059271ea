#pragma once

// The frames of the console's live channel (/console/ws), JSON text both
// ways: what the page asks (ConsoleRequest, read by ReadConsoleRequest) and
// what the relay tells it (the encoders below). A message's text goes to
// the console as it is stored; nothing here is ever HTML.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "server/store/rows.hpp"

namespace quorvel {

// The longest reply an operator may send, in bytes.
inline constexpr size_t kMaxOperatorReply = 64 * 1024;

struct ConsoleRequest {
  enum class Kind : uint8_t { kOpen, kOlder, kReply, kTyping, kTakeOver, kHandBack };
  Kind kind = Kind::kOpen;
  Uuid session;
  std::string text;    // kReply
  Uuid before;         // kOlder: the oldest message shown
  bool typing = false; // kTyping
};

// Reads one frame of the page; the error names what is wrong with it.
Result<ConsoleRequest> ReadConsoleRequest(std::string_view text);

// A conversation of the list. `online`: a live connection has it, here or
// on another relay.
std::string ConversationItem(const ConversationRow& row, bool online);

std::string ReadyFrame(std::string_view operator_name);
// The whole list; `items` are ConversationItem texts.
std::string ConversationsFrame(const std::vector<std::string>& items);
std::string ConversationFrame(const std::string& item);
// A page of a conversation, `rows` newest first as the store gives them
// (sent oldest first). `older`: a page before those shown; `more`: older
// messages exist.
std::string HistoryFrame(const Uuid& session, const std::vector<MessageRow>& rows, bool older, bool more);
std::string MessageFrame(const MessageRow& row);
std::string VisitorTypingFrame(const Uuid& session, bool typing);
std::string RefusedFrame(const Uuid& session, std::string_view reason);

}  // namespace quorvel
