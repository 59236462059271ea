#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/session.hpp"

namespace quorvel::bench {

// The byte that ends a nonce's input and keeps the kinds of sealed text
// apart under one key: a delta of a streamed reply.
constexpr uint8_t kDeltaDirection = 0x02;

// Opens base64 text sealed to the visitor: AES-256-GCM under the session's
// key, the nonce the first 12 bytes of HMAC-SHA-256 over the nonce label, the
// session id, the salt, the 8-byte big-endian number and the direction byte.
// Written out here rather than taken from the relay's code, so that the
// generator checks the relay's frames from outside.
Result<std::string> OpenSealed(const Session& session, uint8_t direction, uint64_t seq_num,
                               std::span<const uint8_t> salt, std::string_view sealed_base64);

}  // namespace quorvel::bench
