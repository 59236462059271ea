/*
 * Signs messages for a session's channel and checks which of them a receiving ClusterSigner takes
 * and why it refuses the rest. Sender and receiver are separate objects that share nothing but the
 * key, as two relays would. The receiver remembers what it has taken, so the order of Verify calls
 * on one receiver matters. An empty `refused` in the verdict means the message was taken.
 */
#include "server/relay/cluster_signer.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <boost/json.hpp>

namespace quorvel {
namespace {

namespace json = boost::json;
using std::chrono::seconds;

const std::string kKey = "a cluster key of forty characters, spaced";
// Sign and Verify are both handed the time, so the tests reach the window's edges without waiting
// or reading the real clock.
const std::chrono::system_clock::time_point kNow{std::chrono::milliseconds(1'766'000'000'000)};

Uuid SessionOf(uint8_t fill) {
  Uuid id;
  id.bytes.fill(fill);
  return id;
}

// `remembered` bounds how many taken messages the signer keeps for spotting replays. A refused key
// throws, which ends the test as failed.
ClusterSigner Signer(const std::string& key = kKey, size_t remembered = ClusterSigner::kRemembered) {
  Result<ClusterSigner> signer = ClusterSigner::FromKey(key, remembered);
  if (!signer) throw std::runtime_error(signer.Err().Text());
  return std::move(*signer);
}

// A new signer for each call, so a receiver has no memory of the message before it verifies it.
std::string Signed(const Uuid& session, std::string_view body, std::chrono::system_clock::time_point at = kNow) {
  Result<std::string> wire = Signer().Sign(session, body, at);
  if (!wire) throw std::runtime_error(wire.Err().Text());
  return *wire;
}

// The wire form with one field changed.
std::string Edited(const std::string& wire, const std::function<void(json::object&)>& edit) {
  // The MAC stays as it was unless `edit` replaces it, so it no longer fits a changed field.
  json::value v = json::parse(wire);
  edit(v.as_object());
  return json::serialize(v);
}

TEST(ClusterSigner, TakesWhatARelayOfTheClusterSignedOnceAndNothingElse) {
  const Uuid session = SessionOf(1);
  const std::string body = R"({"type":"reply","id":"x","seq":7})";
  const std::string wire = Signed(session, body);
  ClusterSigner receiver = Signer();
  ClusterSigner::Verdict taken = receiver.Verify(session, wire, kNow + seconds(2));
  ASSERT_FALSE(taken.refused);
  EXPECT_EQ(taken.body, body);

  // Replayed at once, and later within the window.
  EXPECT_EQ(receiver.Verify(session, wire, kNow + seconds(2)).refused, ClusterRefusal::kReplayed);
  // The memory of a message must last as long as its window: after 29 seconds the time is still
  // acceptable, and the replay check alone refuses it.
  EXPECT_EQ(receiver.Verify(session, wire, kNow + seconds(29)).refused, ClusterRefusal::kReplayed);
  // Two equal bodies signed in the same millisecond are two messages.
  EXPECT_FALSE(receiver.Verify(session, Signed(session, body), kNow).refused);
}

TEST(ClusterSigner, RefusesWhatWasChangedMovedOrSignedWithAnotherKey) {
  const Uuid session = SessionOf(1);
  const std::string wire = Signed(session, R"({"type":"takeover","relay":"r1"})");
  // `session` and `key` are the receiver's. A message of the right form whose MAC does not fit
  // gives kBadMac; one that lacks the form, such as a MAC of 62 digits where 64 are due, gives
  // kMalformed.
  const struct {
    const char* what;
    std::string wire;
    Uuid session;
    std::string key;
    ClusterRefusal why;
  } cases[] = {
      {"another body", Edited(wire, [](json::object& o) { o["body"] = R"({"type":"takeover","relay":"r2"})"; }),
       session, kKey, ClusterRefusal::kBadMac},
      {"another time", Edited(wire, [](json::object& o) { o["at"] = o["at"].as_int64() + 1; }), session, kKey,
       ClusterRefusal::kBadMac},
      {"another nonce", Edited(wire, [](json::object& o) { o["nonce"] = std::string(32, '0'); }), session, kKey,
       ClusterRefusal::kBadMac},
      {"a MAC of its own", Edited(wire, [](json::object& o) { o["mac"] = std::string(64, 'a'); }), session, kKey,
       ClusterRefusal::kBadMac},
      {"on another session's channel", wire, SessionOf(2), kKey, ClusterRefusal::kBadMac},
      {"by a relay with another key", wire, session, "another cluster key of forty characters!",
       ClusterRefusal::kBadMac},
      {"not JSON", "reply", session, kKey, ClusterRefusal::kMalformed},
      {"no signature at all", R"({"type":"reply","id":"x","seq":7})", session, kKey, ClusterRefusal::kMalformed},
      {"another version", Edited(wire, [](json::object& o) { o["v"] = 2; }), session, kKey,
       ClusterRefusal::kMalformed},
      {"a short MAC", Edited(wire, [](json::object& o) { o["mac"] = o["mac"].as_string().subview(0, 62); }),
       session, kKey, ClusterRefusal::kMalformed},
      {"a MAC not in hex", Edited(wire, [](json::object& o) { o["mac"] = std::string(64, 'g'); }), session, kKey,
       ClusterRefusal::kMalformed},
      {"a time as text", Edited(wire, [](json::object& o) { o["at"] = "now"; }), session, kKey,
       ClusterRefusal::kMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh receiver for each row, so no verdict depends on the rows before it.
    ClusterSigner receiver = Signer(c.key);
    EXPECT_EQ(receiver.Verify(c.session, c.wire, kNow).refused, c.why);
  }
}

TEST(ClusterSigner, RefusesWhatWasSignedOutsideTheWindowEitherWay) {
  const Uuid session = SessionOf(3);
  const struct {
    // Negative values are messages from the future, as from a sender whose clock runs ahead. They
    // get the same allowance as late ones: 29 seconds pass, 31 do not.
    seconds signed_before;  // by the receiver's clock
    std::optional<ClusterRefusal> why;
  } cases[] = {
      {seconds(31), ClusterRefusal::kStale},
      {seconds(29), std::nullopt},
      {seconds(-29), std::nullopt},
      {seconds(-31), ClusterRefusal::kStale},
      {std::chrono::hours(24 * 365), ClusterRefusal::kStale},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signed_before.count());
    ClusterSigner receiver = Signer();
    EXPECT_EQ(receiver.Verify(session, Signed(session, "{}", kNow - c.signed_before), kNow).refused, c.why);
  }
}

TEST(ClusterSigner, ForgettingUnderABoundNeverLetsAReplayThrough) {
  const Uuid session = SessionOf(4);
  // Room for two messages, so taking the third pushes out the first.
  ClusterSigner receiver = Signer(kKey, 2);
  const std::string first = Signed(session, "{}", kNow);
  const std::string second = Signed(session, "{}", kNow + std::chrono::milliseconds(1));
  const std::string third = Signed(session, "{}", kNow + std::chrono::milliseconds(2));
  for (const std::string& wire : {first, second, third}) EXPECT_FALSE(receiver.Verify(session, wire, kNow).refused);
  // The first is forgotten, and nothing signed at or before it is taken.
  EXPECT_EQ(receiver.Verify(session, first, kNow).refused, ClusterRefusal::kStale);
  // A new message, not a replay, yet refused: it bears the same time as the forgotten one, and the
  // receiver can no longer tell the two apart.
  EXPECT_EQ(receiver.Verify(session, Signed(session, "{}", kNow), kNow).refused, ClusterRefusal::kStale);
  EXPECT_EQ(receiver.Verify(session, third, kNow).refused, ClusterRefusal::kReplayed);
  // What leaves the window is forgotten too, and stays refused.
  EXPECT_EQ(receiver.Verify(session, third, kNow + seconds(31)).refused, ClusterRefusal::kStale);
  // Newer than anything forgotten and inside the window at the receiver's later time, so it is
  // taken: forgetting does not block new messages.
  EXPECT_FALSE(receiver.Verify(session, Signed(session, "{}", kNow + seconds(31)), kNow + seconds(31)).refused);
}

}  // namespace
}  // namespace quorvel
