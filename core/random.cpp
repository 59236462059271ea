#include "core/random.hpp"

#include <openssl/rand.h>

#include <climits>

#include "core/openssl_error.hpp"

namespace quorvel {

Status FillRandom(std::span<uint8_t> out) {
  // RAND_bytes takes an int length; draw in chunks so that any span works.
  while (!out.empty()) {
    const size_t chunk = out.size() < size_t{INT_MAX} ? out.size() : size_t{INT_MAX};
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
      return OpenSslError("rand: reading the secure random source failed");
    }
    out = out.subspan(chunk);
  }
  return std::nullopt;
}

}  // namespace quorvel
