#include "core/openssl_error.hpp"

#include <openssl/err.h>

#include <string>

namespace quorvel {

Error OpenSslError(std::string_view what) {
  std::string text(what);
  // The earliest queued reason is the root cause; later ones are context.
  const unsigned long code = ERR_peek_error();
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text += ": ";
    text += reason != nullptr ? reason : "unknown library error";
  }
  ERR_clear_error();
  return Error(std::move(text));
}

}  // namespace quorvel
