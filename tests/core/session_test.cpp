/*
 * Checks how a session gets its key pair and agrees a shared key with a peer, and which private
 * key scalars P-256 accepts. NewPrivkey() makes the pair, Pubkey() gives the point for the other
 * side, and DeriveSharedKey() turns the peer's point, a salt and the session id into SharedKey. A
 * successful derivation uses up the pair, so the next one needs NewPrivkey() again. A Status is
 * true when it holds an error, hence ASSERT_FALSE for success, while results such as Pubkey() are
 * true when they hold a value.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/p256_key.hpp"
#include "core/session.hpp"

namespace quorvel {
namespace {

std::vector<uint8_t> Salt(size_t size, uint8_t fill = 0x5a) { return std::vector<uint8_t>(size, fill); }

std::vector<uint8_t> FreshPublicKey() {
  const P256Point point = P256PrivateKey::Generate()->PublicKey();
  return {point.begin(), point.end()};
}

TEST(Session, NewSessionIsPendingWithAKeyPair) {
  const auto before = std::chrono::system_clock::now();
  const Session session = NewSession();
  EXPECT_FALSE(session.Id.IsZero());
  // Eight digits, a hyphen, four digits and a hyphen come first, so index 14 is the version digit.
  EXPECT_EQ(session.Id.String()[14], '4');
  EXPECT_GE(session.CreatedAt, before);
  EXPECT_LE(session.CreatedAt, std::chrono::system_clock::now());
  EXPECT_EQ(session.SeqInMax, 0u);
  EXPECT_EQ(session.SeqOut, 0u);
  EXPECT_TRUE(session.Metadata.empty());
  EXPECT_TRUE(IsZeroKey(session.SharedKey));
  const auto pubkey = session.Pubkey();
  ASSERT_TRUE(pubkey);
  // 0x04 marks an uncompressed point: the prefix, then 32 bytes of X and 32 bytes of Y, 65 in
  // total.
  EXPECT_EQ((*pubkey)[0], 0x04);
  EXPECT_NE(NewSession().Id, session.Id);
}

TEST(Session, PubkeyNeedsAKeyPair) {
  Session session;
  EXPECT_EQ(session.Pubkey().Err().Text(), "ecdh: missing ephemeral private key - call NewPrivkey() first");
  ASSERT_FALSE(session.NewPrivkey());
  const P256Point first = *session.Pubkey();
  ASSERT_FALSE(session.NewPrivkey());
  EXPECT_NE(*session.Pubkey(), first) << "NewPrivkey replaces the key pair";
}

TEST(Session, BothSidesAgreeAndTheKeyPairIsDropped) {
  Session server = NewSession();
  Session client;
  // The id is an input of the derivation, so with different ids the two sides would end up with
  // different keys.
  client.Id = server.Id;
  ASSERT_FALSE(client.NewPrivkey());
  // Both points are read before either side derives, because Pubkey() fails once a derivation has
  // dropped the pair.
  const P256Point server_pub = *server.Pubkey();
  const P256Point client_pub = *client.Pubkey();
  const auto salt = Salt(32);

  ASSERT_FALSE(server.DeriveSharedKey(client_pub, salt));
  ASSERT_FALSE(client.DeriveSharedKey(server_pub, salt));
  EXPECT_FALSE(IsZeroKey(server.SharedKey));
  EXPECT_EQ(server.SharedKey, client.SharedKey);
  EXPECT_FALSE(server.Pubkey()) << "the key pair is used once";

  // A second derivation without a new key pair fails and keeps the key.
  const AeadKey agreed = server.SharedKey;
  const Status again = server.DeriveSharedKey(client_pub, salt);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Text(), "derive: missing ephemeral private key, call NewPrivkey() first.");
  EXPECT_EQ(server.SharedKey, agreed);
}

// The key that a session of this id agrees from fixed key pairs.
AeadKey Agree(const Uuid& id, uint8_t server_scalar, uint8_t client_scalar,
              const std::vector<uint8_t>& salt) {
  Session session;
  session.Id = id;
  // Repeating a small byte gives a fixed scalar in range: 1 becomes 0x0101...01, far below the
  // group order, which starts with 0xff. Setting the key directly makes the result depend on the
  // arguments alone.
  session.privkey = P256PrivateKey::FromScalar(std::vector<uint8_t>(32, server_scalar)).Value();
  const P256Point peer = P256PrivateKey::FromScalar(std::vector<uint8_t>(32, client_scalar))->PublicKey();
  // This can't be an ASSERT, which returns without a value and so doesn't compile in a function
  // returning AeadKey.
  EXPECT_FALSE(session.DeriveSharedKey(peer, salt));
  return session.SharedKey;
}

TEST(Session, EveryInputOfTheAgreementChangesTheKey) {
  const Uuid id = NewUuidV4();
  const AeadKey key = Agree(id, 1, 2, Salt(32));
  EXPECT_EQ(Agree(id, 1, 2, Salt(32)), key);
  // Swapping the scalars swaps the private and public halves, and a * (b * G) equals b * (a * G).
  EXPECT_EQ(Agree(id, 2, 1, Salt(32)), key) << "both sides agree";
  // From here on, each call changes one input against the reference key: the server scalar, the
  // salt bytes, then the id.
  EXPECT_NE(Agree(id, 3, 2, Salt(32)), key);
  EXPECT_NE(Agree(id, 1, 2, Salt(32, 0x5b)), key);
  EXPECT_NE(Agree(NewUuidV4(), 1, 2, Salt(32)), key);
}

// Connections agree keys on several threads at once, all from the one
// shared P-256 group.
TEST(Session, AgreementsRunOnSeveralThreadsAtOnce) {
  std::vector<std::thread> threads;
  // One counter per thread in a vector that keeps its size, so the threads write to separate
  // elements and need no lock.
  std::vector<int> failures(4, 0);
  for (size_t t = 0; t < failures.size(); ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&failures, t] {
      for (int i = 0; i < 25; ++i) {
        Session server = NewSession();
        Session client;
        client.Id = server.Id;
        const auto salt = Salt(32, static_cast<uint8_t>(i));
        // Without a key pair there is no point to dereference below, so the round counts as failed
        // and is skipped.
        if (client.NewPrivkey()) {
          ++failures[t];
          continue;
        }
        const P256Point server_pub = *server.Pubkey();
        const P256Point client_pub = *client.Pubkey();
        if (server.DeriveSharedKey(client_pub, salt) || client.DeriveSharedKey(server_pub, salt) ||
            server.SharedKey != client.SharedKey) {
          ++failures[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

// Pins the order of the checks: key pair, peer key, salt length, session id. Some cases carry
// several faults at once to show which one is reported; the first has no key pair, an empty peer
// key, no salt and a zero id, and must name the key pair.
TEST(Session, DerivationRefusalsComeInOrderAndChangeNothing) {
  const std::vector<uint8_t> valid = FreshPublicKey();
  std::vector<uint8_t> compressed(valid.begin(), valid.begin() + 33);
  // The prefix of a compressed point carries the parity of Y, the low bit of its last byte: an odd
  // Y gives 0x02 | 1 = 0x03.
  compressed[0] = static_cast<uint8_t>(0x02 | (valid[64] & 1));
  std::vector<uint8_t> compressed_odd = compressed;
  compressed_odd[0] ^= 1;
  std::vector<uint8_t> off_curve = valid;
  // A given X has at most two matching Y values, Y and p - Y, so flipping the lowest bit of Y
  // takes the point off the curve.
  off_curve[64] ^= 0x01;
  std::vector<uint8_t> x_too_large(65, 0xff);
  x_too_large[0] = 0x04;
  std::vector<uint8_t> too_long = valid;
  too_long.push_back(0);
  const std::vector<uint8_t> too_short(valid.begin(), valid.end() - 1);

  // An empty key or a prefix other than 0x04 gives this text; a 0x04 key of the wrong length gives
  // the next one.
  const std::string invalid_key = "ecdh: invalid public key";
  const std::string bad_encoding = "ecdh: invalid P-256 point encoding";
  const std::string not_on_curve = "ecdh: P-256 point not on curve";
  const std::string short_salt = "derive: salt too short, need >= 16 bytes";
  const std::string no_id = "derive: Session.Id must be set";
  const std::string no_key = "derive: missing ephemeral private key, call NewPrivkey() first.";

  const struct {
    const char* name;
    bool has_key;
    bool zero_id;
    std::vector<uint8_t> peer;
    size_t salt_size;
    std::string error;  // empty: accepted
  } cases[] = {
      {"no key pair beats everything", false, true, {}, 0, no_key},
      {"empty peer key", true, false, {}, 32, invalid_key},
      {"compressed 0x02/0x03", true, false, compressed, 32, invalid_key},
      {"compressed, other parity", true, false, compressed_odd, 32, invalid_key},
      {"0x04 but one byte short", true, false, too_short, 32, bad_encoding},
      {"0x04 but one byte long", true, false, too_long, 32, bad_encoding},
      {"point off the curve", true, false, off_curve, 32, not_on_curve},
      {"coordinates above the field", true, false, x_too_large, 32, not_on_curve},
      {"peer key error beats short salt", true, true, compressed, 0, invalid_key},
      {"salt of 15 bytes", true, false, valid, 15, short_salt},
      {"salt error beats zero id", true, true, valid, 15, short_salt},
      {"zero id", true, true, valid, 16, no_id},
      {"salt of 16 bytes", true, false, valid, 16, ""},
      {"long salt", true, false, valid, 100, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session session;
    if (!c.zero_id) session.Id = NewUuidV4();
    if (c.has_key) {
      ASSERT_FALSE(session.NewPrivkey());
    }
    // A marker value shows whether a refusal wrote the key.
    session.SharedKey.fill(0xa5);
    const AeadKey marker = session.SharedKey;
    const auto pub_before = session.Pubkey();

    const Status err = session.DeriveSharedKey(c.peer, Salt(c.salt_size));
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err->Text();
      EXPECT_NE(session.SharedKey, marker);
      EXPECT_FALSE(session.Pubkey());
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text(), c.error);
    EXPECT_EQ(session.SharedKey, marker);
    // Presence is compared first, since the case without a key pair has no point to compare before
    // or after.
    EXPECT_EQ(session.Pubkey().Ok(), pub_before.Ok());
    if (pub_before) {
      EXPECT_EQ(*session.Pubkey(), *pub_before);
    }
  }
}

TEST(P256PrivateKey, FromScalarRefusesOutOfRangeScalars) {
  const std::vector<uint8_t> order{0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
                                   0xff, 0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17,
                                   0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};
  std::vector<uint8_t> below_order = order;
  // The scalar is big-endian, so 0x51 - 1 = 0x50 in the last byte gives order - 1, the largest
  // accepted value.
  below_order.back() -= 1;
  std::vector<uint8_t> one(32, 0);
  one.back() = 1;
  // Zero and the order itself lie just outside the range; the other two have the wrong length, 31
  // and 33 bytes instead of 32.
  for (const auto& refused : {std::vector<uint8_t>(32, 0), order, std::vector<uint8_t>(31, 1),
                              std::vector<uint8_t>(33, 1)}) {
    const auto key = P256PrivateKey::FromScalar(refused);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.Err().Text(), "p256: invalid private key scalar");
  }
  EXPECT_TRUE(P256PrivateKey::FromScalar(below_order));
  // 1 * G is the generator itself.
  const auto generator = P256PrivateKey::FromScalar(one);
  ASSERT_TRUE(generator);
  // Index 1 is the first byte of X, just after the prefix, and index 64 is the last byte of Y.
  EXPECT_EQ(generator->PublicKey()[1], 0x6b);
  EXPECT_EQ(generator->PublicKey()[64], 0xf5);
}

}  // namespace
}  // namespace quorvel
