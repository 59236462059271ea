/*
 * Reads the JSON text of the visitor and backend channels into frame structs. Each reader hands
 * ReadObject a table of Fields, which pairs a key with a lambda that stores the value in the
 * reader's frame through the Read function for its type. ReadObject parses the text, walks the
 * members and calls the lambda of the matching key. The first error stops the walk, and the reader
 * then returns that error in place of the partly filled frame.
 */
#include "server/relay/frame_reader.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <functional>

namespace quorvel {

namespace json = boost::json;

namespace {

std::string_view KindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    // These three are only the parser's ways of storing a number, so the error text gives them one
    // name.
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "value";
}

Error TypeError(const json::value& v, std::string_view key, std::string_view type) {
  return Error("json: cannot read " + std::string(KindName(v)) + " into field \"" + std::string(key) +
               "\" of type " + std::string(type));
}

// Folds ASCII letters only and compares other bytes as they are, so the locale has no say. Folding
// keeps the length, which is why different sizes settle it at once.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// One known key of a frame and how its value is stored.
struct Field {
  std::string_view key;
  // Gets the member's value whatever its type, null included, and returns nullopt once it is
  // stored. The lambdas refer to the caller's frame, so a Field is usable only while that frame
  // lives.
  std::function<Status(const json::value&)> read;
};

Status ReadString(const json::value& v, std::string_view key, std::string& into) {
  // Null clears instead of leaving the target alone, which matters when a key comes twice in
  // different case: "Salt":"x" followed by "salt":null ends empty.
  if (v.is_null()) {
    into.clear();
    return std::nullopt;
  }
  if (!v.is_string()) return TypeError(v, key, "string");
  // Copied by length, so a zero byte written as an escape in the JSON does not cut the string
  // short.
  into.assign(v.get_string().data(), v.get_string().size());
  return std::nullopt;
}

Status ReadBool(const json::value& v, std::string_view key, bool& into) {
  if (v.is_null()) {
    into = false;
    return std::nullopt;
  }
  if (!v.is_bool()) return TypeError(v, key, "bool");
  into = v.get_bool();
  return std::nullopt;
}

// Whole numbers from 0 to 2^64-1 only: the reader keeps fractions and
// exponents as doubles and negative numbers as int64, all refused here.
Status ReadUint64(const json::value& v, std::string_view key, uint64_t& into) {
  if (v.is_null()) {
    into = 0;
    return std::nullopt;
  }
  // The parser stores a whole number as int64 when it fits and as uint64 only above that: 5 takes
  // the second branch, 9223372036854775808 the first.
  if (v.is_uint64()) {
    into = v.get_uint64();
  } else if (v.is_int64() && v.get_int64() >= 0) {
    // The cast keeps the value, since the condition has ruled out negative numbers.
    into = static_cast<uint64_t>(v.get_int64());
  } else if (v.is_number()) {
    // Whole numbers above 2^64-1 end here too, because the parser turns them into doubles. The
    // text quotes the number itself, unlike TypeError, which names only its kind.
    return Error("json: cannot read number " + json::serialize(v) + " into field \"" + std::string(key) +
                 "\" of type uint64");
  } else {
    return TypeError(v, key, "uint64");
  }
  return std::nullopt;
}

// Absent and null read alike: none.
Status ReadOptionalString(const json::value& v, std::string_view key, std::optional<std::string>& into) {
  if (v.is_null()) {
    into.reset();
    return std::nullopt;
  }
  if (!v.is_string()) return TypeError(v, key, "string");
  into.emplace(v.get_string().data(), v.get_string().size());
  return std::nullopt;
}

Status ReadOptionalBool(const json::value& v, std::string_view key, std::optional<bool>& into) {
  if (v.is_null()) {
    into.reset();
    return std::nullopt;
  }
  if (!v.is_bool()) return TypeError(v, key, "bool");
  // A false is stored as a value, so the caller can tell it from a member that was left out.
  into = v.get_bool();
  return std::nullopt;
}

// An array of objects with a "label" and a "value", both strings (keys
// matched without regard to case, like the frame's own).
Status ReadQuickReplies(const json::value& v, std::optional<std::vector<QuickReply>>& into) {
  if (v.is_null()) {
    into.reset();
    return std::nullopt;
  }
  if (!v.is_array()) return TypeError(v, "actions", "array");
  // Filled apart from `into`, which changes only when the whole array has been read. An empty
  // array gives an empty list, not none.
  std::vector<QuickReply> replies;
  for (const json::value& item : v.get_array()) {
    // Null stands for absence only in place of the whole array; as an item it is refused like any
    // other value that is not an object.
    if (!item.is_object()) return TypeError(item, "actions", "object");
    QuickReply reply;
    for (const auto& member : item.get_object()) {
      std::string* field = EqualFold(member.key(), "label")   ? &reply.Label
                           : EqualFold(member.key(), "value") ? &reply.Value
                                                              : nullptr;
      // Other keys are skipped, and a label or value that is not given stays empty; the reply is
      // added all the same.
      if (field == nullptr) continue;
      if (Status err = ReadString(member.value(), member.key() == "label" ? "label" : "value", *field)) return err;
    }
    replies.push_back(std::move(reply));
  }
  into = std::move(replies);
  return std::nullopt;
}

Status ReadObject(std::string_view text, std::initializer_list<Field> fields) {
  json::parse_options options;
  // Without this, one malformed UTF-8 byte in a string would fail the whole frame. In return, the
  // strings handed on may hold invalid UTF-8.
  options.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  const json::value doc = json::parse(text, ec, {}, options);
  // The text is parsed in full before a field is touched, so a syntax error at its very end still
  // leaves nothing stored.
  if (ec) return Error(ec.message());
  if (doc.is_null()) return std::nullopt;
  if (!doc.is_object()) return Error("json: cannot read " + std::string(KindName(doc)) + " into an object");
  // Members in document order, so a later key overrides an earlier one.
  for (const auto& member : doc.get_object()) {
    for (const Field& field : fields) {
      if (!EqualFold(member.key(), field.key)) continue;
      // Members stored before the failing one keep their new values, so a caller must not use its
      // target after an error.
      if (Status err = field.read(member.value())) return err;
      break;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<VisitorFrame> ReadVisitorFrame(std::string_view text) {
  VisitorFrame f;
  const Status err = ReadObject(
      text, {
                {"content", [&](const json::value& v) { return ReadString(v, "content", f.Content); }},
                {"seq_num", [&](const json::value& v) { return ReadUint64(v, "seq_num", f.SeqNum); }},
                {"is_encrypted", [&](const json::value& v) { return ReadBool(v, "is_encrypted", f.IsEncrypted); }},
                {"salt", [&](const json::value& v) { return ReadString(v, "salt", f.Salt); }},
                {"metadata", [&](const json::value& v) { return ReadString(v, "metadata", f.Metadata); }},
            });
  if (err) return *err;
  return f;
}

Result<BackendFrame> ReadBackendFrame(std::string_view text) {
  BackendFrame f;
  const Status err = ReadObject(
      text, {
                {"content", [&](const json::value& v) { return ReadString(v, "content", f.Content); }},
                {"session_id", [&](const json::value& v) { return ReadString(v, "session_id", f.SessionId); }},
                {"metadata", [&](const json::value& v) { return ReadString(v, "metadata", f.Metadata); }},
                {"stream_id", [&](const json::value& v) { return ReadOptionalString(v, "stream_id", f.StreamId); }},
                {"final", [&](const json::value& v) { return ReadOptionalBool(v, "final", f.Final); }},
                {"typing", [&](const json::value& v) { return ReadOptionalBool(v, "typing", f.Typing); }},
                {"actions", [&](const json::value& v) { return ReadQuickReplies(v, f.Actions); }},
            });
  if (err) return *err;
  return f;
}

// Runs the same walk with a single field, so a bad member elsewhere cannot stop it: for
// {"session_id":"a","typing":3} ReadBackendFrame fails and this gives "a". Broken JSON, a missing
// or null id and an id that is not a string all give none.
std::optional<std::string> ReadBackendSessionId(std::string_view text) {
  std::optional<std::string> id;
  const Status err = ReadObject(
      text, {{"session_id", [&](const json::value& v) { return ReadOptionalString(v, "session_id", id); }}});
  if (err) return std::nullopt;
  return id;
}

}  // namespace quorvel
