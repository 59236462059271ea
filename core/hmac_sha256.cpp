#include "core/hmac_sha256.hpp"

#include <openssl/core_names.h>

#include "core/openssl_error.hpp"
#include "core/openssl_handles.hpp"

namespace quorvel {

namespace {

// Fetched once: looking an algorithm up costs more than running it on a
// few bytes.
EVP_MAC* HmacAlgorithm() {
  static const MacHandle mac(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr));
  return mac.get();
}

}  // namespace

Result<Sha256Mac> HmacSha256(std::span<const uint8_t> key,
                             std::initializer_list<std::span<const uint8_t>> parts) {
  EVP_MAC* mac = HmacAlgorithm();
  MacCtxHandle ctx(mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr);
  std::array<OSSL_PARAM, 2> params{
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_end()};
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params.data()) != 1) {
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
