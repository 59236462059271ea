/*
 * Seals and opens texts under a session's key, and derives the nonce for them and for chat
 * messages. Sealing and opening both check the session first, derive the nonce from salt, sequence
 * number and kind, and run AES-GCM with it. The salt is returned beside the ciphertext, and the
 * caller has to supply it again with the same seq and kind, or the text does not open. The session
 * is only read: applying the sequence rule is left to the caller.
 */
#include "core/sealed_text.hpp"

#include <algorithm>
#include <array>

#include "core/aes_gcm.hpp"
#include "core/base64.hpp"
#include "core/bytes.hpp"
#include "core/hex.hpp"
#include "core/hmac_sha256.hpp"
#include "core/random.hpp"
#include "core/wipe.hpp"

namespace quorvel {

namespace {

constexpr std::string_view kNonceLabel = "quorvel/v1:gcm-nonce";

Status CheckKey(const Session& session) {
  if (session.Id.IsZero()) return Error("encrypt/decrypt: session must be present and have valid Id");
  if (IsZeroKey(session.SharedKey)) return Error("encrypt/decrypt: session must have a valid SharedKey");
  return std::nullopt;
}

}  // namespace

Result<Nonce> DeriveNonce(const Session& session, std::span<const uint8_t> salt, uint64_t seq, SealedKind kind) {
  std::array<uint8_t, 8> seq_bytes{};
  // Most significant byte first: for seq 258 the shifts 8 and 0 yield 0x01 and 0x02 as the last
  // two bytes, and the six before them are 0.
  for (size_t i = 0; i < seq_bytes.size(); ++i) seq_bytes[i] = static_cast<uint8_t>(seq >> (56 - 8 * i));
  const std::array<uint8_t, 1> direction{static_cast<uint8_t>(kind)};
  Result<Sha256Mac> mac =
      HmacSha256(session.SharedKey, {BytesOf(kNonceLabel), session.Id.bytes, salt, seq_bytes, direction});
  if (!mac) return mac.Err();
  Nonce nonce{};
  std::copy_n(mac->begin(), nonce.size(), nonce.begin());
  return nonce;
}

Result<SealedText> SealText(const Session& session, std::string_view plain, uint64_t seq, SealedKind kind) {
  if (Status err = CheckKey(session)) return *err;
  if (plain.empty()) return Error("encrypt/decrypt: Content cannot be empty");
  std::array<uint8_t, 16> salt{};
  // A fresh salt for each call varies the nonce even when seq and kind repeat, as GCM needs under
  // one key.
  if (Status err = FillRandom(salt)) return *err;
  Result<AesGcm> gcm = AesGcm::New(session.SharedKey);
  if (!gcm) return gcm.Err();
  Result<Nonce> nonce = DeriveNonce(session, salt, seq, kind);
  if (!nonce) return nonce.Err();
  std::vector<uint8_t> sealed(plain.size() + AesGcm::kTagSize);
  if (Status err = gcm->Seal(*nonce, BytesOf(plain), sealed)) return *err;
  return SealedText{Base64Encode(sealed), HexEncode(salt)};
}

Result<std::string> OpenText(const Session& session, std::string_view content, std::string_view salt_hex,
                             uint64_t seq, SealedKind kind) {
  if (Status err = CheckKey(session)) return *err;
  Result<std::vector<uint8_t>> salt = HexDecode(salt_hex);
  if (!salt) return salt.Err();
  Result<std::vector<uint8_t>> decoded = Base64Decode(content);
  if (!decoded) return decoded.Err();
  WipeOnExit wipe_decoded(*decoded);
  if (decoded->empty()) return Error("decrypt: empty ciphertext");
  Result<AesGcm> gcm = AesGcm::New(session.SharedKey);
  if (!gcm) return gcm.Err();
  Result<Nonce> nonce = DeriveNonce(session, *salt, seq, kind);
  if (!nonce) return nonce.Err();
  // Anything shorter than a tag gets an empty buffer; the unsigned subtraction would otherwise
  // wrap round.
  std::string plain(decoded->size() >= AesGcm::kTagSize ? decoded->size() - AesGcm::kTagSize : 0, '\0');
  if (Status err = gcm->Open(*nonce, *decoded, {reinterpret_cast<uint8_t*>(plain.data()), plain.size()})) return *err;
  return plain;
}

}  // namespace quorvel
