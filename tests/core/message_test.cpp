/*
 * Follows a message through creation, sealing, opening and its JSON form. A message reaches its
 * key and session id through a shared pointer, and Encrypt and Decrypt rewrite Content in place,
 * returning a Status that tests true when it holds an error. The state shared between messages is
 * the session's SeqInMax: creating an incoming message compares against it, and a successful
 * Decrypt of a visitor message raises it. Tests therefore set the counter just before the step
 * they check.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>

#include "core/base64.hpp"
#include "core/message.hpp"

namespace quorvel {
namespace {

constexpr char kSessionText[] = "3f2b8c1e-9d4a-4e6b-8f0c-1a2b3c4d5e6f";

// The key bytes count up from 1, which makes the key repeatable and different from the default
// AeadKey{} that Encrypt and Decrypt refuse.
std::shared_ptr<Session> KeyedSession() {
  auto session = std::make_shared<Session>();
  session->Id = NewUuidV4();
  for (size_t i = 0; i < session->SharedKey.size(); ++i) session->SharedKey[i] = static_cast<uint8_t>(i + 1);
  return session;
}

// A visitor message as it arrives: sealed by the visitor's side with seq.
Message SealedVisitorMessage(const std::shared_ptr<Session>& session, std::string text, uint64_t seq) {
  Message message = NewMessage(std::move(text), session, false);
  // NewMessage marks a visitor message as already sealed. Unless the flag is cleared, Encrypt
  // would do nothing and the text would stay plain.
  message.IsEncrypted = false;
  // Has to be set before sealing: the number is bound into the ciphertext, and changing it
  // afterwards makes opening fail.
  message.SeqNum = seq;
  EXPECT_FALSE(message.Encrypt());
  return message;
}

TEST(Message, NewMessageTakesDirectionAndSession) {
  const auto session = KeyedSession();
  const auto before = std::chrono::system_clock::now();
  const Message reply = NewMessage("hi", session, true);
  EXPECT_FALSE(reply.Id.IsZero());
  EXPECT_EQ(reply.SessionId, session->Id);
  EXPECT_EQ(reply.Session, session);
  EXPECT_TRUE(reply.IsResponse);
  EXPECT_FALSE(reply.IsEncrypted) << "a reply starts as plain text";
  EXPECT_EQ(reply.Content, "hi");
  EXPECT_GE(reply.CreatedAt, before);
  EXPECT_EQ(reply.SeqNum, 0u);
  EXPECT_TRUE(reply.Salt.empty());
  EXPECT_TRUE(reply.Metadata.empty());

  const Message visitor = NewMessage("c2VhbGVk", session, false);
  EXPECT_TRUE(visitor.IsEncrypted) << "a visitor message starts as ciphertext";
  EXPECT_NE(visitor.Id, reply.Id);
}

TEST(Message, IncomingSequenceNumberMustExceedSeqInMax) {
  const auto session = KeyedSession();
  session->SeqInMax = 5;
  // Creation does not move the counter, so all rows are judged against the same 5. The number must
  // be strictly greater: 5 is refused and 6 passes.
  const struct {
    uint64_t seq;
    std::string error;
  } cases[] = {
      {0, "incoming: seqnum 0 <= last seen 5"},
      {4, "incoming: seqnum 4 <= last seen 5"},
      {5, "incoming: seqnum 5 <= last seen 5"},
      {6, ""},
      {9, ""},
      {std::numeric_limits<uint64_t>::max(), ""},
  };
  for (const auto& c : cases) {
    const auto message = NewIncomingMessage("Y2lwaGVy", session, c.seq);
    if (c.error.empty()) {
      ASSERT_TRUE(message) << c.seq;
      EXPECT_EQ(message->SeqNum, c.seq);
      EXPECT_TRUE(message->IsEncrypted);
      EXPECT_FALSE(message->IsResponse);
      EXPECT_EQ(message->Content, "Y2lwaGVy");
    } else {
      ASSERT_FALSE(message) << c.seq;
      EXPECT_EQ(message.Err().Text(), c.error);
    }
  }
  EXPECT_EQ(session->SeqInMax, 5u) << "only Decrypt advances the counter";
}

TEST(Message, SealsAndOpensInPlace) {
  const auto session = KeyedSession();
  // Characters of two, three and four bytes make sure that the lengths below are counted in bytes
  // and not in characters.
  const std::string text = "Grüße, 世界 🙂";
  Message reply = NewMessage(text, session, true);
  reply.SeqNum = 3;
  ASSERT_FALSE(reply.Encrypt());
  EXPECT_TRUE(reply.IsEncrypted);
  EXPECT_EQ(reply.Salt.size(), 16u);
  const auto sealed = Base64Decode(reply.Content);
  ASSERT_TRUE(sealed);
  // Decoded, the content is as long as the text plus a tag of 16 bytes.
  EXPECT_EQ(sealed->size(), text.size() + 16);

  // Sealing again changes nothing.
  const Message before = reply;
  ASSERT_FALSE(reply.Encrypt());
  EXPECT_EQ(reply.Content, before.Content);
  EXPECT_EQ(reply.Salt, before.Salt);

  ASSERT_FALSE(reply.Decrypt());
  EXPECT_FALSE(reply.IsEncrypted);
  EXPECT_EQ(reply.Content, text);
  EXPECT_EQ(session->SeqInMax, 0u) << "replies leave the visitor's counter alone";

  // Opening plain text does nothing, and makes no sequence check.
  session->SeqInMax = 100;
  // The number is left at 0, far below the counter of 100, so this would be refused if the
  // sequence check ran.
  Message plain = NewMessage("plain", session, false);
  plain.IsEncrypted = false;
  ASSERT_FALSE(plain.Decrypt());
  EXPECT_EQ(plain.Content, "plain");
}

TEST(Message, SealingTwiceGivesDifferentCiphertexts) {
  const auto session = KeyedSession();
  Message first = NewMessage("same text", session, true);
  // Copied before either is sealed, so id, number and text agree and the fresh salt is what makes
  // the results differ.
  Message second = first;
  ASSERT_FALSE(first.Encrypt());
  ASSERT_FALSE(second.Encrypt());
  EXPECT_NE(first.Salt, second.Salt);
  EXPECT_NE(first.Content, second.Content);
}

TEST(Message, PrerequisitesAreCheckedInOrderBothWays) {
  const std::string no_id = "encrypt/decrypt: message must have valid Id";
  const std::string no_session = "encrypt/decrypt: session must be present and have valid Id";
  const std::string no_key = "encrypt/decrypt: session must have a valid SharedKey";
  const std::string no_content = "encrypt/decrypt: Content cannot be empty";
  // Some rows break several rules at once to fix the order of the checks. The first lacks
  // everything and must report the message id; the session with a zero id also lacks key and
  // content, and must report the session.
  const struct {
    const char* name;
    bool zero_id;
    bool has_session;
    bool zero_session_id;
    bool zero_key;
    std::string content;
    std::string error;
  } cases[] = {
      {"zero message id first", true, false, true, true, "", no_id},
      {"no session", false, false, false, false, "text", no_session},
      {"session with zero id", false, true, true, true, "", no_session},
      {"zero key", false, true, false, true, "", no_key},
      {"empty content", false, true, false, false, "", no_content},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session for each case, because the lines below may blank its id or key.
    auto session = KeyedSession();
    if (c.zero_session_id) session->Id = Uuid{};
    if (c.zero_key) session->SharedKey = AeadKey{};
    Message message;
    if (!c.zero_id) message.Id = NewUuidV4();
    if (c.has_session) message.Session = session;
    message.Content = c.content;
    // Three bytes, so that the check for 16 below proves that Encrypt replaced the salt even
    // though it then failed.
    message.Salt = {1, 2, 3};

    const Status sealed = message.Encrypt();
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->Text(), c.error);
    EXPECT_FALSE(message.IsEncrypted);
    EXPECT_EQ(message.Content, c.content);
    EXPECT_EQ(message.Salt.size(), 16u) << "the salt is replaced before the checks";

    // Set by hand, because Decrypt returns at once with success on a message that is not marked as
    // sealed and would not reach the checks.
    message.IsEncrypted = true;
    const Status opened = message.Decrypt();
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->Text(), c.error);
    EXPECT_TRUE(message.IsEncrypted);
  }
}

TEST(Message, OpeningRefusalsLeaveTheMessageAsItWas) {
  const auto session = KeyedSession();
  // The number 7 is above the counter of the fresh sessions used below, so the sequence rule
  // cannot be the reason for a refusal here.
  const Message sealed = SealedVisitorMessage(session, "secret", 7);
  const std::string auth = "cipher: message authentication failed";

  // A lone line break is not empty content, but the decoder skips it and yields no bytes, hence an
  // error of its own. "AAAA" decodes to three bytes, fewer than the tag needs. The later rows show
  // that salt, number, direction, key and session id are all bound to the ciphertext: changing any
  // one of them fails authentication.
  const struct {
    const char* name;
    void (*change)(Message&);
    std::string error;
  } cases[] = {
      {"one line break", [](Message& m) { m.Content = "\n"; }, "decrypt: empty ciphertext"},
      {"not base64", [](Message& m) { m.Content = "abc$"; }, "illegal base64 data at input byte 3"},
      {"shorter than a tag", [](Message& m) { m.Content = "AAAA"; }, auth},
      {"tag only", [](Message& m) { m.Content = Base64Encode(std::vector<uint8_t>(16)); }, auth},
      {"changed byte",
       [](Message& m) { m.Content[0] = m.Content[0] == 'A' ? 'B' : 'A'; }, auth},
      {"other salt", [](Message& m) { m.Salt[0] ^= 1; }, auth},
      {"no salt", [](Message& m) { m.Salt.clear(); }, auth},
      {"other number", [](Message& m) { m.SeqNum += 1; }, auth},
      {"direction byte swapped", [](Message& m) { m.IsResponse = true; }, auth},
      {"other key", [](Message& m) { m.Session->SharedKey[0] ^= 1; }, auth},
      {"other session id", [](Message& m) { m.Session->Id = NewUuidV4(); }, auth},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message message = sealed;
    // A session of its own, so that changes to it stay in this case.
    message.Session = std::make_shared<Session>();
    message.Session->Id = session->Id;
    message.Session->SharedKey = session->SharedKey;
    c.change(message);
    // Taken after the change, since what must survive a failed Decrypt is the altered content and
    // not the original.
    const Message before = message;
    const Status err = message.Decrypt();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text(), c.error);
    EXPECT_TRUE(message.IsEncrypted);
    EXPECT_EQ(message.Content, before.Content);
    EXPECT_EQ(message.Session->SeqInMax, 0u);
  }
}

// The sequence rule is applied after the content has been opened. A replayed message therefore
// comes back as an error but with plain text already in Content, so a caller must go by the Status
// and not by the message.
TEST(Message, OpeningAppliesTheSequenceRuleAfterwards) {
  const auto session = KeyedSession();
  Message message = SealedVisitorMessage(session, "hello", 5);

  session->SeqInMax = 5;
  // Decrypt works in place, so the refusals are tried on copies and the sealed original is kept
  // for the last step.
  Message equal = message;
  const Status refused = equal.Decrypt();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Text(), "incoming: seqnum 5 <= last seen 5");
  EXPECT_FALSE(equal.IsEncrypted) << "the content is already opened";
  EXPECT_EQ(equal.Content, "hello");
  EXPECT_EQ(session->SeqInMax, 5u);

  session->SeqInMax = 9;
  Message older = message;
  ASSERT_TRUE(older.Decrypt());
  // A refused older message must not pull the counter back from 9 to 5.
  EXPECT_EQ(session->SeqInMax, 9u);

  // With the counter at 4 the number 5 is new: the message opens and the counter moves up to 5.
  session->SeqInMax = 4;
  ASSERT_FALSE(message.Decrypt());
  EXPECT_EQ(message.Content, "hello");
  EXPECT_EQ(session->SeqInMax, 5u);
}

// Encrypt draws the salt before it looks at the content, so a refused message is not quite
// unchanged: the salt is new, the rest stays.
TEST(Message, EmptyContentIsRefusedButGetsANewSalt) {
  const auto session = KeyedSession();
  Message message = NewMessage("", session, true);
  const Status err = message.Encrypt();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "encrypt/decrypt: Content cannot be empty");
  EXPECT_EQ(message.Salt.size(), 16u);
  EXPECT_FALSE(message.IsEncrypted);
  EXPECT_TRUE(message.Content.empty());
}

// Builds a message in which the values that ToJSON writes are fixed, so that its output can be
// compared as one string.
Message FixedMessage() {
  auto session = std::make_shared<Session>();
  session->Id = *ParseUuid(kSessionText);
  Message message;
  message.Id = *ParseUuid("c0ffee00-1234-4abc-9def-0123456789ab");
  message.SessionId = NewUuidV4();  // ToJSON reads the id through Session
  message.Session = session;
  message.IsEncrypted = true;
  message.IsResponse = true;
  message.Content = "SGVsbG8gdGhlcmUAAAAAAAAAAAAAAAAAAAAA";
  message.Salt = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                  0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  using namespace std::chrono;
  // Comes to 1718000000123 milliseconds since the epoch. The extra 999 microseconds show that
  // ToJSON cuts off the remainder and does not round up to 124.
  message.CreatedAt = sys_days(year(2024) / June / 10) + 6h + 13min + 20s + 123ms + 999us;
  message.SeqNum = 2;
  return message;
}

// Keys appear in alphabetical order and the salt is written as hex. "metadata" is left out while
// it is empty, whereas an empty salt is still written, as "".
TEST(Message, ToJSONWritesTheMembersInKeyOrder) {
  Message message = FixedMessage();
  EXPECT_EQ(*message.ToJSON(),
            R"({"content":"SGVsbG8gdGhlcmUAAAAAAAAAAAAAAAAAAAAA","created_at":1718000000123,)"
            R"("id":"c0ffee00-1234-4abc-9def-0123456789ab","is_encrypted":true,"is_response":true,)"
            R"("salt":"00112233445566778899aabbccddeeff","seq_num":2,)"
            R"("session_id":"3f2b8c1e-9d4a-4e6b-8f0c-1a2b3c4d5e6f"})");

  message.Metadata = "a<b";
  message.Salt.clear();
  message.IsEncrypted = false;
  message.IsResponse = false;
  message.Content = "say \"hi\" & <bye>\n";
  // The largest uint64_t must appear with all its digits, as a plain number.
  message.SeqNum = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(*message.ToJSON(),
            R"({"content":"say \"hi\" \u0026 \u003cbye\u003e\n","created_at":1718000000123,)"
            R"("id":"c0ffee00-1234-4abc-9def-0123456789ab","is_encrypted":false,"is_response":false,)"
            R"("metadata":"a\u003cb","salt":"","seq_num":18446744073709551615,)"
            R"("session_id":"3f2b8c1e-9d4a-4e6b-8f0c-1a2b3c4d5e6f"})");

  // The session id is read through the pointer, so without a session there is no JSON at all, not
  // an object lacking that member.
  message.Session.reset();
  EXPECT_FALSE(message.ToJSON());
}

}  // namespace
}  // namespace quorvel
