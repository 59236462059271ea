#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/aead_key.hpp"
#include "core/error.hpp"
#include "core/nonce.hpp"
#include "core/openssl_handles.hpp"

namespace quorvel {

// AES-256 in GCM mode with 12-byte nonces, 16-byte tags appended to the
// ciphertext, and no additional authenticated data.
class AesGcm {
 public:
  static constexpr size_t kTagSize = 16;

  // Sets the cipher up with the key.
  static Result<AesGcm> New(const AeadKey& key);

  // out must hold plain.size() + kTagSize bytes: the ciphertext, then the tag.
  Status Seal(const Nonce& nonce, std::span<const uint8_t> plain, std::span<uint8_t> out);

  // Opens ciphertext and tag; out must hold sealed.size() - kTagSize bytes.
  // Fails with "cipher: message authentication failed" for a wrong key,
  // nonce or byte, and for input shorter than a tag. out is wiped on
  // failure: it may hold unauthenticated plain text by then.
  Status Open(const Nonce& nonce, std::span<const uint8_t> sealed, std::span<uint8_t> out);

 private:
  explicit AesGcm(CipherCtxHandle ctx) : ctx_(std::move(ctx)) {}

  CipherCtxHandle ctx_;
};

}  // namespace quorvel
