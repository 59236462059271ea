/*
 * Takes a session from a fresh ephemeral P-256 pair to one agreed message key. DeriveSharedKey
 * feeds the ECDH secret, the salt and the session id through HKDF and then drops the pair, so
 * another agreement needs NewPrivkey first. Id must be set before deriving and stay the same
 * afterwards, as it goes into both the key and the message nonces.
 */
#include "core/session.hpp"

#include "core/bytes.hpp"
#include "core/hkdf.hpp"
#include "core/wipe.hpp"

namespace quorvel {

namespace {

constexpr size_t kMinSaltSize = 16;
constexpr std::string_view kInfoLabel = "quorvel/v1:";

}  // namespace

Session NewSession() {
  Session session;
  session.Id = NewUuidV4();
  session.CreatedAt = std::chrono::system_clock::now();
  if (Status err = session.NewPrivkey()) throw Fault("NewSession(): " + err->Text());
  return session;
}

Status Session::NewPrivkey() {
  Result<P256PrivateKey> key = P256PrivateKey::Generate();
  if (!key) return key.Err();
  // Replaced only once generation has succeeded, so a failure keeps the held pair.
  privkey = std::move(*key);
  return std::nullopt;
}

Result<P256Point> Session::Pubkey() const {
  if (!privkey) return Error("ecdh: missing ephemeral private key - call NewPrivkey() first");
  return privkey->PublicKey();
}

Status Session::DeriveSharedKey(std::span<const uint8_t> peer_public_key,
                                std::span<const uint8_t> salt) {
  if (!privkey) return Error("derive: missing ephemeral private key, call NewPrivkey() first.");
  Result<P256PublicKey> peer = P256PublicKey::Parse(peer_public_key);
  if (!peer) return peer.Err();

  EcdhSecret secret{};
  WipeOnExit wipe_secret(secret);
  if (Status err = privkey->SharedSecret(*peer, secret)) return err;
  if (salt.size() < kMinSaltSize) return Error("derive: salt too short, need >= 16 bytes");
  if (Id.IsZero()) return Error("derive: Session.Id must be set");

  std::string info(kInfoLabel);
  info += Id.String();
  // Derived into a local first, so that a failed HKDF leaves SharedKey as it was.
  AeadKey derived{};
  WipeOnExit wipe_derived(derived);
  if (Status err = HkdfSha256(secret, salt, BytesOf(info), derived)) return err;
  SharedKey = derived;
  privkey.reset();
  return std::nullopt;
}

}  // namespace quorvel
