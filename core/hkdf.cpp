/*
 * Derives key material with OpenSSL's HKDF, using a fresh context for each call and sharing only
 * the fetched algorithm. The output length is set by the size of out, which HKDF with SHA-256
 * limits to 255 * 32 = 8160 bytes.
 */
#include "core/hkdf.hpp"

#include <openssl/core_names.h>

#include <array>

#include "core/openssl_error.hpp"
#include "core/openssl_handles.hpp"

namespace quorvel {

namespace {

// Fetched once: looking an algorithm up costs more than running it on a
// few bytes.
const EVP_KDF* HkdfAlgorithm() {
  static const KdfHandle kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  return kdf.get();
}

// OSSL_PARAM holds non-const pointers even for inputs; the derivation only reads these.
void* Bytes(std::span<const uint8_t> bytes) { return const_cast<uint8_t*>(bytes.data()); }

}  // namespace

Status HkdfSha256(std::span<const uint8_t> secret, std::span<const uint8_t> salt,
                  std::span<const uint8_t> info, std::span<uint8_t> out) {
  const EVP_KDF* kdf = HkdfAlgorithm();
  KdfCtxHandle ctx(kdf != nullptr ? EVP_KDF_CTX_new(const_cast<EVP_KDF*>(kdf)) : nullptr);
  if (!ctx) return OpenSslError("hkdf: set-up failed");
  // The entries point at the caller's buffers without copying them, and the end marker stops
  // OpenSSL's walk through the array.
  std::array<OSSL_PARAM, 5> params{
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, Bytes(secret), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, Bytes(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, Bytes(info), info.size()),
      OSSL_PARAM_construct_end()};
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params.data()) != 1) {
    // Leaves no partly derived key behind for a caller to use.
    OPENSSL_cleanse(out.data(), out.size());
    return OpenSslError("hkdf: derivation failed");
  }
  return std::nullopt;
}

}  // namespace quorvel
