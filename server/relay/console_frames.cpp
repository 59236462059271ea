/*
 * Turns the console page's JSON requests into ConsoleRequest values and builds the JSON frames
 * sent back to it. Reading checks form only: the first problem found ends it with an error, and
 * whether the session exists is not looked at. On the way out, ConversationItem serializes a
 * conversation and the two conversation frames wrap that text by plain concatenation, while
 * MessageFrame and HistoryFrame share MessageObject, so a message looks the same live and in a
 * page of history. Nothing is kept between calls.
 */
#include "server/relay/console_frames.hpp"

#include <chrono>

#include <boost/json.hpp>

namespace quorvel {

namespace json = boost::json;

namespace {

// Fractions of a millisecond are cut off toward zero: 1.9999 s after the epoch gives 1999.
int64_t Millis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

json::object MessageObject(const MessageRow& row) {
  json::object m{{"id", row.Id}, {"text", row.Content}, {"at", Millis(row.CreatedAt)}};
  // IsResponse decides first, so a visitor's row is never shown as an operator's even if Operator
  // is filled. Among responses, an empty Operator means the bot.
  if (!row.IsResponse) {
    m["from"] = "visitor";
  } else if (!row.Operator.empty()) {
    m["from"] = "operator";
    m["operator"] = row.Operator;
  } else {
    m["from"] = "bot";
  }
  return m;
}

// Reads a UUID under whichever key it is given, "before" as well as "session_id". An absent key
// and a value that is not a string give the same error; a malformed string gives ParseUuid's.
Result<Uuid> SessionOf(const json::object& o, std::string_view name) {
  const json::value* v = o.if_contains(name);
  if (v == nullptr || !v->is_string()) return Error(std::string("no ") + std::string(name));
  return ParseUuid(v->get_string());
}

}  // namespace

Result<ConsoleRequest> ReadConsoleRequest(std::string_view text) {
  boost::system::error_code ec;
  json::value parsed = json::parse(text, ec);
  // Broken JSON and valid JSON of another type, such as [1], both end as a null pointer and so
  // share one error.
  const json::object* o = ec ? nullptr : parsed.if_object();
  if (o == nullptr) return Error("not a JSON object");
  const json::value* type = o->if_contains("type");
  if (type == nullptr || !type->is_string()) return Error("no type");
  ConsoleRequest request;
  const json::string& kind = type->get_string();
  if (kind == "open") {
    request.kind = ConsoleRequest::Kind::kOpen;
  } else if (kind == "older") {
    request.kind = ConsoleRequest::Kind::kOlder;
    Result<Uuid> before = SessionOf(*o, "before");
    if (!before) return before.Err();
    request.before = *before;
  } else if (kind == "reply") {
    request.kind = ConsoleRequest::Kind::kReply;
    const json::value* t = o->if_contains("text");
    if (t == nullptr || !t->is_string()) return Error("no text");
    if (t->get_string().empty()) return Error("empty text");
    // Counts bytes, not characters: 65536 bytes pass and 65537 do not, so at three bytes a
    // character 21845 characters fit.
    if (t->get_string().size() > kMaxOperatorReply) return Error("text too long");
    request.text = std::string(t->get_string());
  } else if (kind == "typing") {
    request.kind = ConsoleRequest::Kind::kTyping;
    const json::value* t = o->if_contains("typing");
    // Only a JSON true or false will do; 1 or "true" is refused.
    if (t == nullptr || !t->is_bool()) return Error("no typing");
    request.typing = t->get_bool();
  } else if (kind == "take_over") {
    request.kind = ConsoleRequest::Kind::kTakeOver;
  } else if (kind == "hand_back") {
    request.kind = ConsoleRequest::Kind::kHandBack;
  } else {
    return Error("unknown type");
  }
  // Needed by every kind, but read after the kind's own members: a reply without text and
  // session_id reports "no text".
  Result<Uuid> session = SessionOf(*o, "session_id");
  if (!session) return session.Err();
  request.session = *session;
  return request;
}

std::string ConversationItem(const ConversationRow& row, bool online) {
  json::object item{{"session_id", row.SessionId},
                    {"last_text", row.LastVisitorText},
                    {"last_at", Millis(row.LastAt)},
                    {"online", online},
                    {"unread", row.Unread}};
  // The key is present either way, so the page reads null for a conversation nobody holds.
  if (row.Holder.empty()) {
    item["holder"] = nullptr;
  } else {
    item["holder"] = row.Holder;
  }
  return json::serialize(item);
}

std::string ReadyFrame(std::string_view operator_name) {
  return json::serialize(json::object{{"type", "ready"}, {"operator", operator_name}});
}

std::string ConversationsFrame(const std::vector<std::string>& items) {
  // The items are JSON already: joined, not parsed again.
  std::string out = R"({"type":"conversations","items":[)";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  out += "]}";
  return out;
}

std::string ConversationFrame(const std::string& item) { return R"({"type":"conversation","item":)" + item + "}"; }

// `more` and `older` are passed on as given, not worked out from the rows; no rows still make a
// valid frame with an empty array.
std::string HistoryFrame(const Uuid& session, const std::vector<MessageRow>& rows, bool older, bool more) {
  json::array messages;
  messages.reserve(rows.size());
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) messages.push_back(MessageObject(*it));
  return json::serialize(json::object{{"type", "history"},
                                      {"session_id", session.String()},
                                      {"messages", std::move(messages)},
                                      {"more", more},
                                      {"older", older}});
}

std::string MessageFrame(const MessageRow& row) {
  return json::serialize(
      json::object{{"type", "message"}, {"session_id", row.SessionId}, {"message", MessageObject(row)}});
}

std::string VisitorTypingFrame(const Uuid& session, bool typing) {
  return json::serialize(json::object{{"type", "typing"}, {"session_id", session.String()}, {"typing", typing}});
}

std::string RefusedFrame(const Uuid& session, std::string_view reason) {
  return json::serialize(json::object{{"type", "refused"}, {"session_id", session.String()}, {"reason", reason}});
}

}  // namespace quorvel
