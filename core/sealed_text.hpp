#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/nonce.hpp"
#include "core/session.hpp"

namespace quorvel {

// Texts sealed under a session's key besides its messages: the pieces of a
// reply being streamed and the quick replies that come with a reply. Each
// kind has a direction byte of its own in the nonce, so that a sealed text
// of one kind never opens as another (a piece of a stream as a reply, say),
// and the same derivation as messages otherwise.
enum class SealedKind : uint8_t {
  kVisitorMessage = 0x00,
  kReply = 0x01,
  kStreamDelta = 0x02,
  kReplyActions = 0x03,
};

// The GCM nonce: the first 12 bytes of HMAC-SHA-256 under the session's key
// over "quorvel/v1:gcm-nonce", the session id, the salt, `seq` (big-endian)
// and the kind's direction byte.
Result<Nonce> DeriveNonce(const Session& session, std::span<const uint8_t> salt, uint64_t seq, SealedKind kind);

// A text sealed with a fresh 16-byte salt: the ciphertext and tag in
// standard base64, the salt in lower-case hexadecimal.
struct SealedText {
  std::string Content;
  std::string SaltHex;
};

// Refuses an empty text and a session without a key, like messages.
Result<SealedText> SealText(const Session& session, std::string_view plain, uint64_t seq, SealedKind kind);
Result<std::string> OpenText(const Session& session, std::string_view content, std::string_view salt_hex,
                             uint64_t seq, SealedKind kind);

}  // namespace quorvel
