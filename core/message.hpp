#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/nonce.hpp"
#include "core/session.hpp"
#include "core/uuid.hpp"

namespace quorvel {

// One chat message of a session, in either direction. Content holds the
// plain text, or its base64 ciphertext while IsEncrypted is true.
struct Message {
  Uuid Id;
  // The owning session's Id, copied when the message is made.
  Uuid SessionId;
  // Gives the key, the id and the counters to the operations below.
  std::shared_ptr<quorvel::Session> Session;
  bool IsEncrypted = false;
  // The salt of the nonce: drawn by Encrypt, or taken from a visitor frame.
  std::vector<uint8_t> Salt;
  // True for a reply to the visitor, false for a visitor message.
  bool IsResponse = false;
  std::string Content;
  std::chrono::system_clock::time_point CreatedAt;
  uint64_t SeqNum = 0;
  // Travels with the message unencrypted.
  std::string Metadata;
  // A reply's quick replies, as the JSON text of their array; empty when it
  // has none. Stored with the reply and sealed apart from its content.
  std::string Actions;

  // Seals Content in place under a fresh salt; does nothing if already
  // sealed. On failure Content and IsEncrypted are unchanged, though the
  // salt is new.
  Status Encrypt();

  // Opens Content in place with Salt, SeqNum and IsResponse as they stand;
  // does nothing if not sealed. For a visitor message it then applies the
  // sequence rule and advances the session's SeqInMax.
  Status Decrypt();

  // The compact JSON form sent to the browser. Needs Session.
  Result<std::string> ToJSON() const;

  // Replaces Salt with 16 random bytes.
  Status generateSalt();
  // Id, session, key and content are all present.
  Status validateEncryptionPrerequisites() const;
  // The GCM nonce: the first 12 bytes of HMAC-SHA-256 under SharedKey over
  // "quorvel/v1:gcm-nonce", the session id, Salt, SeqNum (big-endian) and
  // the direction byte.
  Result<Nonce> deriveNonce() const;
};

// A new message of the session: random id, created now, no salt,
// SeqNum 0. A reply starts as plain text, a visitor message as ciphertext.
// Raises a Fault when the random source fails.
Message NewMessage(std::string content, std::shared_ptr<Session> session, bool is_response);

// A visitor message carrying seq, which must be above the session's
// SeqInMax; SeqInMax itself is left to Decrypt.
Result<Message> NewIncomingMessage(std::string content, std::shared_ptr<Session> session,
                                   uint64_t seq);

// Encrypt's work once the fresh salt is in place: validates and seals
// Content under the salt the message holds. Exposed so that known-answer
// tests can seal under a chosen salt; everything else calls Encrypt.
Status SealWithCurrentSalt(Message& message);

}  // namespace quorvel
