/*
 * Creates chat messages, seals and opens their content in place with AES-GCM, and renders them as
 * JSON. Sealing draws a salt, derives the nonce from salt, sequence number and direction, then
 * swaps Content and flips IsEncrypted. Opening repeats the derivation, so those three fields must
 * not change in between. The shared Session supplies the key and holds SeqInMax, which is read
 * when a visitor message comes in and advanced once it has been opened.
 */
#include "core/message.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>

#include "core/aes_gcm.hpp"
#include "core/base64.hpp"
#include "core/bytes.hpp"
#include "core/hex.hpp"
#include "core/json_writer.hpp"
#include "core/random.hpp"
#include "core/sealed_text.hpp"
#include "core/wipe.hpp"

namespace quorvel {

namespace {

constexpr size_t kSaltSize = 16;

Error SequenceRefused(uint64_t seq, uint64_t seq_in_max) {
  return Error("incoming: seqnum " + std::to_string(seq) + " <= last seen " +
               std::to_string(seq_in_max));
}

}  // namespace

Message NewMessage(std::string content, std::shared_ptr<Session> session, bool is_response) {
  if (!session) throw Fault("NewMessage(): no session given");
  Message message;
  message.Id = NewUuidV4();
  message.CreatedAt = std::chrono::system_clock::now();
  // Read before the next line moves session away and leaves it null.
  message.SessionId = session->Id;
  message.Session = std::move(session);
  message.IsResponse = is_response;
  message.IsEncrypted = !is_response;
  message.Content = std::move(content);
  return message;
}

Result<Message> NewIncomingMessage(std::string content, std::shared_ptr<Session> session,
                                   uint64_t seq) {
  if (!session) throw Fault("NewIncomingMessage(): no session given");
  // Checked before a message is built and without advancing SeqInMax; Decrypt checks again, since
  // another message may have raised the counter by then.
  if (!session->AcceptsSeqIn(seq)) return SequenceRefused(seq, session->SeqInMax);
  Message message = NewMessage(std::move(content), std::move(session), false);
  message.SeqNum = seq;
  return message;
}

Status Message::generateSalt() {
  std::array<uint8_t, kSaltSize> salt{};
  if (Status err = FillRandom(salt)) return err;
  Salt.assign(salt.begin(), salt.end());
  return std::nullopt;
}

Status Message::validateEncryptionPrerequisites() const {
  if (Id.IsZero()) return Error("encrypt/decrypt: message must have valid Id");
  if (!Session || Session->Id.IsZero()) {
    return Error("encrypt/decrypt: session must be present and have valid Id");
  }
  if (IsZeroKey(Session->SharedKey)) {
    return Error("encrypt/decrypt: session must have a valid SharedKey");
  }
  if (Content.empty()) return Error("encrypt/decrypt: Content cannot be empty");
  return std::nullopt;
}

Result<Nonce> Message::deriveNonce() const {
  if (!Session) return Error("encrypt/decrypt: session must be present and have valid Id");
  return DeriveNonce(*Session, Salt, SeqNum, IsResponse ? SealedKind::kReply : SealedKind::kVisitorMessage);
}

// Does not consult IsEncrypted, so the caller makes sure that Content is still plain text. The
// caller also answers for the salt: two texts sealed with the same salt, SeqNum and direction
// share a nonce, which GCM does not tolerate under one key.
Status SealWithCurrentSalt(Message& message) {
  if (Status err = message.validateEncryptionPrerequisites()) return err;
  const std::span<const uint8_t> plain = BytesOf(message.Content);
  Result<AesGcm> gcm = AesGcm::New(message.Session->SharedKey);
  if (!gcm) return gcm.Err();
  Result<Nonce> nonce = message.deriveNonce();
  if (!nonce) return nonce.Err();
  // The ciphertext is as long as the plain text, plus the tag: 5 bytes with a 16-byte tag make 21,
  // which base64 turns into 28 characters.
  std::vector<uint8_t> sealed(plain.size() + AesGcm::kTagSize);
  if (Status err = gcm->Seal(*nonce, plain, sealed)) return err;
  std::string encoded = Base64Encode(sealed);
  // The plain text's storage is released here; clear it first.
  OPENSSL_cleanse(message.Content.data(), message.Content.size());
  message.Content = std::move(encoded);
  message.IsEncrypted = true;
  return std::nullopt;
}

Status Message::Encrypt() {
  if (IsEncrypted) return std::nullopt;
  // A refused message still gets its new salt.
  if (Status err = generateSalt()) return err;
  return SealWithCurrentSalt(*this);
}

Status Message::Decrypt() {
  if (!IsEncrypted) return std::nullopt;
  if (Status err = validateEncryptionPrerequisites()) return err;
  Result<std::vector<uint8_t>> decoded = Base64Decode(Content);
  if (!decoded) return decoded.Err();
  WipeOnExit wipe_decoded(*decoded);
  if (decoded->empty()) return Error("decrypt: empty ciphertext");
  Result<AesGcm> gcm = AesGcm::New(Session->SharedKey);
  if (!gcm) return gcm.Err();
  Result<Nonce> nonce = deriveNonce();
  if (!nonce) return nonce.Err();
  // The reverse of sealing: 21 bytes less a 16-byte tag leave 5. Input shorter than a tag gets
  // size 0, because the unsigned subtraction would wrap round to a huge length.
  std::string plain(decoded->size() >= AesGcm::kTagSize ? decoded->size() - AesGcm::kTagSize : 0, '\0');
  if (Status err = gcm->Open(*nonce, *decoded,
                             {reinterpret_cast<uint8_t*>(plain.data()), plain.size()})) {
    return err;
  }
  Content = std::move(plain);
  IsEncrypted = false;
  if (IsResponse) return std::nullopt;
  // The content stays opened when the number is refused; the caller drops
  // the message.
  if (!Session->AcceptsSeqIn(SeqNum)) return SequenceRefused(SeqNum, Session->SeqInMax);
  // Advanced only after Open has succeeded, so a frame that fails to open cannot push the counter
  // up and shut out later messages.
  Session->SeqInMax = SeqNum;
  return std::nullopt;
}

Result<std::string> Message::ToJSON() const {
  if (!Session) return Error("ToJSON: message has no session");
  // Floor rounds towards the past even before the epoch: -1.5 ms becomes -2, where a plain
  // duration_cast gives -1.
  const int64_t created_ms =
      std::chrono::floor<std::chrono::milliseconds>(CreatedAt.time_since_epoch()).count();
  JsonWriter json;
  json.String("content", Content)
      .Int("created_at", created_ms)
      .String("id", Id.String())
      .Bool("is_encrypted", IsEncrypted)
      .Bool("is_response", IsResponse);
  if (!Metadata.empty()) json.String("metadata", Metadata);
  json.String("salt", HexEncode(Salt))
      .Uint("seq_num", SeqNum)
      .String("session_id", Session->Id.String());
  return json.Finish();
}

}  // namespace quorvel
