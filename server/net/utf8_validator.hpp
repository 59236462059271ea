#pragma once

#include <cstdint>
#include <string_view>

namespace quorvel {

// Checks UTF-8 as it arrives, in pieces cut anywhere, even inside a
// character: a text message can be refused at its first byte that no valid
// text could have, without waiting for the rest. It holds where it is in the
// character under way (three bytes of state) and nothing else.
//
// Well-formed means RFC 3629: no overlong forms, no surrogates, nothing above
// U+10FFFF.
class Utf8Validator {
 public:
  // Takes the next bytes; false once they can no longer be the start of
  // well-formed UTF-8, and for good.
  bool Feed(std::string_view bytes);
  // What was fed ends between characters: a text that ends here is whole.
  bool Complete() const { return need_ == 0 && !failed_; }

 private:
  uint8_t need_ = 0;    // continuation bytes still to come in this character
  uint8_t low_ = 0x80;  // the range the next continuation byte must be in
  uint8_t high_ = 0xBF;
  bool failed_ = false;
};

// Whether text is well-formed UTF-8.
bool ValidUtf8(std::string_view text);

}  // namespace quorvel
