#pragma once

#include <openssl/crypto.h>

namespace quorvel {

// Overwrites a buffer that held a secret or a plain text with zeros when it
// goes out of scope, on every path out.
template <class Buffer>
class WipeOnExit {
 public:
  explicit WipeOnExit(Buffer& buffer) : buffer_(buffer) {}
  ~WipeOnExit() { OPENSSL_cleanse(buffer_.data(), buffer_.size()); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  Buffer& buffer_;
};

}  // namespace quorvel
