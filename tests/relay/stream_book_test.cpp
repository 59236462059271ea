// The book of open streams: its three bounds, tags, and quiet streams.
#include "server/relay/stream_book.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using std::chrono::seconds;
using Why = StreamBook::Refusal::Why;

// A fixed instant passed in by hand, so streams age by the offsets the tests choose and no test
// has to sleep.
const auto kNow = std::chrono::steady_clock::time_point() + seconds(1000);

class StreamBookTest : public ::testing::Test {
 protected:
  // Small enough for a few short pieces to reach each bound: two streams a session, 10 bytes a
  // stream, 25 bytes over all sessions.
  StreamBook book_{StreamBook::Bounds{.per_session = 2, .stream_bytes = 10, .total_bytes = 25}};
  Uuid a_ = NewUuidV4();
  Uuid b_ = NewUuidV4();
  std::string tag_;

  // Gives nullopt when the piece was taken, else the reason for refusal. The tag comes back
  // through tag_, which every call shares, so a test that needs it later must copy it before
  // appending again.
  std::optional<Why> Append(const Uuid& s, const std::string& id, std::string_view piece, seconds at = seconds(0)) {
    std::optional<StreamBook::Refusal> refused = book_.Append(s, id, piece, kNow + at, tag_);
    return refused ? std::optional(refused->why) : std::nullopt;
  }
};

TEST_F(StreamBookTest, EachBoundRefusesThePieceAndKeepsTheStreamAsItWas) {
  EXPECT_EQ(Append(a_, "x", "12345"), std::nullopt);
  const std::string x_tag = tag_;
  // 5 + 6 = 11 bytes, one over; had the refused piece been counted, the next five bytes would not
  // fit.
  EXPECT_EQ(Append(a_, "x", "123456"), Why::kTooLong);
  EXPECT_EQ(Append(a_, "x", "12345"), std::nullopt);  // exactly the bound
  EXPECT_EQ(tag_, x_tag);
  EXPECT_EQ(Append(a_, "y", "1"), std::nullopt);
  EXPECT_EQ(Append(a_, "z", "1"), Why::kTooManyStreams);
  EXPECT_EQ(Append(b_, "x", "123456789"), std::nullopt);  // 20 bytes held in all now
  // 20 + 6 = 26 passes the 25 in all, though the stream and session bounds would allow it. The
  // refused piece opens no stream, so three remain.
  EXPECT_EQ(Append(b_, "y", "123456"), Why::kRelayFull);
  EXPECT_EQ(book_.Open(), 3u);
  const auto open = book_.OpenOf(a_);
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0], std::make_pair(x_tag, std::string("1234512345")));
  EXPECT_EQ(open[1].second, "1");
}

TEST_F(StreamBookTest, AClosedStreamGivesItsTagAndItsIdMayOpenANewOne) {
  ASSERT_EQ(Append(a_, "x", "one"), std::nullopt);
  const std::string first = tag_;
  EXPECT_EQ(book_.Close(a_, "x"), first);
  EXPECT_EQ(book_.Open(), 0u);
  ASSERT_EQ(Append(a_, "x", "two"), std::nullopt);
  EXPECT_NE(tag_, first);
  // A final with no stream before it gets a tag of its own.
  EXPECT_EQ(book_.Close(b_, "never").size(), 16u);
  // What a closed stream held counts no more against the bound in all.
  book_.Close(a_, "x");
  // Had "one" and "two" still counted, these 20 bytes would make 26 and q would be refused.
  for (const char* id : {"p", "q"}) EXPECT_EQ(Append(b_, id, "1234567890"), std::nullopt) << id;
}

TEST_F(StreamBookTest, QuietStreamsAreTakenWithTheirTextAndDeletedSessionsForgotten) {
  ASSERT_EQ(Append(a_, "old", "so far", seconds(0)), std::nullopt);
  const std::string old_tag = tag_;
  ASSERT_EQ(Append(a_, "new", "fresh", seconds(100)), std::nullopt);
  ASSERT_EQ(Append(b_, "gone", "x", seconds(0)), std::nullopt);
  // As old as "old", so without this it would be among the quiet streams below.
  book_.Forget(b_);
  std::vector<StreamBook::Expired> quiet = book_.TakeQuiet(kNow + seconds(50));
  ASSERT_EQ(quiet.size(), 1u);
  EXPECT_EQ(quiet[0].session, a_);
  EXPECT_EQ(quiet[0].id, "old");
  EXPECT_EQ(quiet[0].tag, old_tag);
  EXPECT_EQ(quiet[0].text, "so far");
  EXPECT_EQ(book_.Open(), 1u);
  // Taking removes: the same cutoff finds nothing the second time, and "new", last appended to at
  // 100 s, stays open.
  EXPECT_TRUE(book_.TakeQuiet(kNow + seconds(50)).empty());
}

}  // namespace
}  // namespace quorvel
