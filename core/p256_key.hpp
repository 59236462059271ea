#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/error.hpp"
#include "core/openssl_handles.hpp"

namespace quorvel {

// A P-256 point in uncompressed form: 0x04, then X and Y, 32 bytes each,
// big-endian.
using P256Point = std::array<uint8_t, 65>;

// The 32-byte X coordinate of an ECDH shared point, big-endian.
using EcdhSecret = std::array<uint8_t, 32>;

// A peer's P-256 public key.
class P256PublicKey {
 public:
  // Accepts only the uncompressed form. An empty key or one that does not
  // start with 0x04 fails with "ecdh: invalid public key"; a key of another
  // length with "ecdh: invalid P-256 point encoding"; a point off the curve
  // with "ecdh: P-256 point not on curve".
  static Result<P256PublicKey> Parse(std::span<const uint8_t> encoded);

  EVP_PKEY* Get() const { return pkey_.get(); }

 private:
  explicit P256PublicKey(PkeyHandle pkey) : pkey_(std::move(pkey)) {}

  PkeyHandle pkey_;
};

// A P-256 key pair. Move-only; the private key is wiped when it is freed.
class P256PrivateKey {
 public:
  // A fresh key pair from the secure random source.
  static Result<P256PrivateKey> Generate();

  // The key pair of a known private scalar: 32 bytes, big-endian, from 1 to
  // the group order minus 1. For fixed keys such as known-answer tests.
  static Result<P256PrivateKey> FromScalar(std::span<const uint8_t> scalar);

  const P256Point& PublicKey() const { return public_key_; }

  // ECDH with the peer's key: the X coordinate of the shared point.
  // The caller wipes out once it is used.
  Status SharedSecret(const P256PublicKey& peer, EcdhSecret& out) const;

 private:
  P256PrivateKey(PkeyHandle pkey, const P256Point& public_key)
      : pkey_(std::move(pkey)), public_key_(public_key) {}

  PkeyHandle pkey_;
  P256Point public_key_{};
};

}  // namespace quorvel
