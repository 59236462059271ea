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
  std::function<Status(const json::value&)> read;
};

Status ReadString(const json::value& v, std::string_view key, std::string& into) {
  if (v.is_null()) {
    into.clear();
    return std::nullopt;
  }
  if (!v.is_string()) return TypeError(v, key, "string");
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
  if (v.is_uint64()) {
    into = v.get_uint64();
  } else if (v.is_int64() && v.get_int64() >= 0) {
    into = static_cast<uint64_t>(v.get_int64());
  } else if (v.is_number()) {
    return Error("json: cannot read number " + json::serialize(v) + " into field \"" + std::string(key) +
                 "\" of type uint64");
  } else {
    return TypeError(v, key, "uint64");
  }
  return std::nullopt;
}

Status ReadObject(std::string_view text, std::initializer_list<Field> fields) {
  json::parse_options options;
  options.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  const json::value doc = json::parse(text, ec, {}, options);
  if (ec) return Error(ec.message());
  if (doc.is_null()) return std::nullopt;
  if (!doc.is_object()) return Error("json: cannot read " + std::string(KindName(doc)) + " into an object");
  // Members in document order, so a later key overrides an earlier one.
  for (const auto& member : doc.get_object()) {
    for (const Field& field : fields) {
      if (!EqualFold(member.key(), field.key)) continue;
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
            });
  if (err) return *err;
  return f;
}

}  // namespace quorvel
