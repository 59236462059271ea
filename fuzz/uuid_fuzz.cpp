// Session ids as visitors and backends send them.
#include <cctype>

#include "core/uuid.hpp"
#include "fuzz_support.hpp"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  Result<Uuid> id = ParseUuid(text);
  if (!id) {
    fuzz::Check(!id.Err().Text().empty(), "refusal has a text");
    return 0;
  }
  // 32 is bare digits, 36 the hyphenated form, 38 that form with one character on either side, and
  // 45 the form after the nine-character urn prefix.
  fuzz::Check(text.size() == 32 || text.size() == 36 || text.size() == 38 || text.size() == 45, "accepted length");
  const std::string canonical = id->String();
  fuzz::Check(canonical.size() == 36, "36 characters");
  for (const char c : canonical) fuzz::Check(c == '-' || std::isxdigit(c) != 0, "hex digits and hyphens");
  for (const char c : canonical) fuzz::Check(c < 'A' || c > 'F', "lower case");
  // Whatever form came in, this second parse takes the 36-character path, so the two ids agree
  // only if both paths read the same bytes.
  Result<Uuid> again = ParseUuid(canonical);
  fuzz::Check(again && *again == *id, "text form reads back");
  return 0;
}
