#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel {

// Writes one compact JSON object, members in the order they are added:
//   std::string text = JsonWriter().String("content", c).Uint("seq_num", n).Finish();
// Strings are escaped safely for HTML too: "<", ">", "&", U+2028 and U+2029
// as \u escapes, and each byte that is not valid UTF-8 as \ufffd.
class JsonWriter {
 public:
  JsonWriter() { out_ += '{'; }

  JsonWriter& String(std::string_view key, std::string_view value);
  JsonWriter& Int(std::string_view key, int64_t value);
  JsonWriter& Uint(std::string_view key, uint64_t value);
  JsonWriter& Bool(std::string_view key, bool value);

  // The text with its closing brace; the writer is spent.
  std::string Finish();

 private:
  void Key(std::string_view key);

  std::string out_;
  bool empty_ = true;
};

// Appends value as a JSON string, quotes included, with the escapes above.
void AppendJsonString(std::string& out, std::string_view value);

}  // namespace quorvel
