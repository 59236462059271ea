// Base64 (client keys, ciphertexts) and hexadecimal (salts) as visitors
// send them: each input is tried as both.
#include <cctype>

#include "core/base64.hpp"
#include "core/hex.hpp"
#include "fuzz_support.hpp"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);

  if (Result<std::vector<uint8_t>> bytes = Base64Decode(text)) {
    // The bytes are compared, not the text, so the input need not be spelled the way Base64Encode
    // would spell it.
    Result<std::vector<uint8_t>> again = Base64Decode(Base64Encode(*bytes));
    fuzz::Check(again && *again == *bytes, "base64 round trip");
  } else {
    fuzz::Check(bytes.Err().Text().starts_with("illegal base64 data at input byte "), "base64 refusal text");
  }

  if (Result<std::vector<uint8_t>> bytes = HexDecode(text)) {
    fuzz::Check(bytes->size() * 2 == text.size(), "two digits a byte");
    std::string lower(text);
    // HexEncode must give lower-case digits, so "AB" is expected back as "ab". The cast to
    // unsigned char matters because std::tolower is undefined for negative values.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    fuzz::Check(HexEncode(*bytes) == lower, "hex round trip");
  } else {
    // A refusal must also keep its prefix, whatever the input was.
    fuzz::Check(bytes.Err().Text().starts_with("encoding/hex: "), "hex refusal text");
  }
  return 0;
}
