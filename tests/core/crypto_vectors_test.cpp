// The known answers in crypto_vectors.json come from Web Crypto, the
// browser's side of the channel (tests/sdk/make_crypto_vectors.mjs). Every
// value must come out of this side byte for byte, in both directions.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/hex.hpp"
#include "core/message.hpp"
#include "core/p256_key.hpp"
#include "core/session.hpp"

namespace quorvel {
namespace {

namespace json = boost::json;

// Reads and parses the file anew on each call and returns the array by value, since the parsed
// document does not outlive the statement. A missing file leaves empty text, which the parser
// rejects with an exception, so the tests cannot pass by looping over nothing.
json::array Agreements() {
  std::ifstream file(QUORVEL_SOURCE_DIR "/tests/core/crypto_vectors.json");
  std::stringstream text;
  text << file.rdbuf();
  return json::parse(text.str()).at("agreements").as_array();
}

std::string Text(const json::value& value) { return std::string(value.as_string()); }

std::vector<uint8_t> Hex(const json::value& value) { return HexDecode(Text(value)).Value(); }

// A value of the wrong length fails the test without stopping it. The copy takes the smaller of
// the two sizes, so it stays inside both buffers: 31 bytes read as 32 leave a zero at the end.
template <size_t N>
std::array<uint8_t, N> HexArray(const json::value& value) {
  const std::vector<uint8_t> bytes = Hex(value);
  std::array<uint8_t, N> out{};
  EXPECT_EQ(bytes.size(), N);
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

// Sequence numbers are stored as decimal text, which can carry all 64 bits, while a JavaScript
// number is exact only up to 2^53. A number too large for uint64_t is reported through ec.
uint64_t Seq(const json::value& value) {
  const std::string text = Text(value);
  uint64_t seq = 0;
  EXPECT_EQ(std::from_chars(text.data(), text.data() + text.size(), seq).ec, std::errc());
  return seq;
}

TEST(CryptoVectors, KeyAgreementMatchesTheBrowser) {
  for (const json::value& agreement : Agreements()) {
    SCOPED_TRACE(Text(agreement.at("name")));
    auto server_key = P256PrivateKey::FromScalar(Hex(agreement.at("server_private_key")));
    auto client_key = P256PrivateKey::FromScalar(Hex(agreement.at("client_private_key")));
    ASSERT_TRUE(server_key);
    ASSERT_TRUE(client_key);
    // 65 bytes is an uncompressed P-256 point: one format byte, then two coordinates of 32 bytes.
    const auto server_pub = HexArray<65>(agreement.at("server_public_key"));
    const auto client_pub = HexArray<65>(agreement.at("client_public_key"));
    EXPECT_EQ(server_key->PublicKey(), server_pub);
    EXPECT_EQ(client_key->PublicKey(), client_pub);

    // The raw secret is compared before the derived key, so a failure tells whether the curve step
    // or the derivation after it went wrong.
    EcdhSecret secret{};
    ASSERT_FALSE(server_key->SharedSecret(*P256PublicKey::Parse(client_pub), secret));
    EXPECT_EQ(secret, HexArray<32>(agreement.at("shared_secret")));

    // Either side's private key with the other's public key agrees the key.
    const auto id = ParseUuid(Text(agreement.at("session_id")));
    ASSERT_TRUE(id);
    const auto hkdf_salt = Hex(agreement.at("hkdf_salt"));
    const auto expected = HexArray<32>(agreement.at("shared_key"));
    Session server;
    server.Id = *id;
    // Moves the key out, so server_key must not be used after this; the checks on its public key
    // and raw secret therefore come first. The same holds for client_key below.
    server.privkey = std::move(*server_key);
    ASSERT_FALSE(server.DeriveSharedKey(client_pub, hkdf_salt));
    EXPECT_EQ(server.SharedKey, expected);
    Session client;
    client.Id = *id;
    client.privkey = std::move(*client_key);
    ASSERT_FALSE(client.DeriveSharedKey(server_pub, hkdf_salt));
    EXPECT_EQ(client.SharedKey, expected);
  }
}

TEST(CryptoVectors, MessagesSealAndOpenByteForByte) {
  for (const json::value& agreement : Agreements()) {
    // Takes the shared key straight from the file, so a fault in key agreement cannot make this
    // test fail.
    auto session = std::make_shared<Session>();
    session->Id = ParseUuid(Text(agreement.at("session_id"))).Value();
    session->SharedKey = HexArray<32>(agreement.at("shared_key"));
    for (const json::value& vector : agreement.at("messages").as_array()) {
      const std::string content = Text(vector.at("content"));
      const std::string ciphertext = Text(vector.at("ciphertext"));
      SCOPED_TRACE(Text(agreement.at("name")) + " / seq " + Text(vector.at("seq_num")) + " / " + content);

      // Built by hand and sealed with SealWithCurrentSalt, because Encrypt would draw a new salt
      // and the ciphertext could then not match the recorded one.
      Message sealing;
      sealing.Id = NewUuidV4();
      sealing.SessionId = session->Id;
      sealing.Session = session;
      sealing.IsResponse = vector.at("is_response").as_bool();
      sealing.SeqNum = Seq(vector.at("seq_num"));
      sealing.Salt = Hex(vector.at("salt"));
      sealing.Content = content;

      const auto nonce = sealing.deriveNonce();
      ASSERT_TRUE(nonce);
      EXPECT_EQ(*nonce, HexArray<12>(vector.at("nonce")));

      // Copied before sealing, so the opening half works on the browser's ciphertext and not on
      // the output of this side.
      Message opening = sealing;
      const Status sealed = SealWithCurrentSalt(sealing);
      // Empty content is lopsided: this side refuses to seal it, yet the recorded ciphertext for
      // it must still open, to an empty string.
      if (content.empty()) {
        ASSERT_TRUE(sealed);
        EXPECT_EQ(sealed->Text(), "encrypt/decrypt: Content cannot be empty");
      } else {
        ASSERT_FALSE(sealed) << sealed->Text();
        EXPECT_TRUE(sealing.IsEncrypted);
        EXPECT_EQ(sealing.Content, ciphertext);
      }

      opening.IsEncrypted = true;
      opening.Content = ciphertext;
      // All messages of an agreement share this session, and Decrypt refuses a visitor number that
      // is not above SeqInMax. Without the reset, an earlier vector could block a later one.
      session->SeqInMax = 0;
      const Status opened = opening.Decrypt();
      ASSERT_FALSE(opened) << opened->Text();
      EXPECT_FALSE(opening.IsEncrypted);
      EXPECT_EQ(opening.Content, content);
      // Opening a visitor message raises the counter to its number; a response leaves it at zero.
      EXPECT_EQ(session->SeqInMax, opening.IsResponse ? 0 : opening.SeqNum);
    }
  }
}

}  // namespace
}  // namespace quorvel
