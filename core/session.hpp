#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/aead_key.hpp"
#include "core/error.hpp"
#include "core/p256_key.hpp"
#include "core/uuid.hpp"

namespace quorvel {

// One visitor conversation. Stored without its key material; its messages
// are found through their SessionId, never held here.
struct Session {
  Uuid Id;
  // The agreed message key; all zero until DeriveSharedKey succeeds.
  AeadKey SharedKey{};
  // The ephemeral key pair, held from NewPrivkey until one successful
  // DeriveSharedKey.
  std::optional<P256PrivateKey> privkey;
  std::chrono::system_clock::time_point CreatedAt;
  // Highest sequence number accepted from the visitor.
  uint64_t SeqInMax = 0;
  // Sequence number of the last message sent to the visitor.
  uint64_t SeqOut = 0;
  std::string Metadata;

  // The sequence rule for visitor messages: a number strictly above
  // SeqInMax, compared as unsigned; 0 never passes.
  bool AcceptsSeqIn(uint64_t seq) const { return seq > SeqInMax; }

  // Makes a fresh ephemeral key pair, replacing any held one.
  Status NewPrivkey();

  // The held key pair's public key, uncompressed.
  Result<P256Point> Pubkey() const;

  // Agrees SharedKey with the peer's uncompressed public key: ECDH, then
  // HKDF-SHA-256 with the salt (16 bytes or more) and the info
  // "quorvel/v1:" + Id. Drops the key pair on success; changes nothing on
  // failure.
  Status DeriveSharedKey(std::span<const uint8_t> peer_public_key, std::span<const uint8_t> salt);
};

// A new session: random id, created now, counters 0, and a fresh key pair.
// Raises a Fault when the random source or the key generation fails.
Session NewSession();

}  // namespace quorvel
