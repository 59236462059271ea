#include "core/hmac_sha256.hpp"

#include <openssl/core_names.h>

#include <array>

#include "core/openssl_error.hpp"
#include "core/openssl_handles.hpp"

namespace quorvel {

namespace {

// A context with the algorithm and digest already chosen but no key. Each
// call keys a copy of it: choosing the digest looks it up by name, which
// costs more than hashing a few dozen bytes. The prototype itself is only
// read, so threads may copy it at once.
const EVP_MAC_CTX* Prototype() {
  static const MacCtxHandle prototype = [] {
    const MacHandle mac(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr));
    MacCtxHandle ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
    std::array<OSSL_PARAM, 2> params{
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_end()};
    if (ctx && EVP_MAC_CTX_set_params(ctx.get(), params.data()) != 1) ctx.reset();
    return ctx;
  }();
  return prototype.get();
}

}  // namespace

Result<Sha256Mac> HmacSha256(std::span<const uint8_t> key,
                             std::initializer_list<std::span<const uint8_t>> parts) {
  const EVP_MAC_CTX* prototype = Prototype();
  MacCtxHandle ctx(prototype != nullptr ? EVP_MAC_CTX_dup(prototype) : nullptr);
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), nullptr) != 1) {
    return OpenSslError("hmac: set-up failed");
  }
  for (const std::span<const uint8_t> part : parts) {
    if (EVP_MAC_update(ctx.get(), part.data(), part.size()) != 1) return OpenSslError("hmac: update failed");
  }
  Sha256Mac out{};
  size_t length = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &length, out.size()) != 1 || length != out.size()) {
    return OpenSslError("hmac: final failed");
  }
  return out;
}

}  // namespace quorvel
