/*
 * Checks how the JSON text of a frame becomes its fields, and the exact error text when it cannot.
 * One table of accepted texts and one of refused texts run through ReadVisitorFrame, and a shorter
 * test covers ReadBackendFrame. Both readers return a result that holds either the frame or an
 * error, so the tests look at which one came back before they use it.
 */
#include "server/relay/frame_reader.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// Keys match whatever their case, and the last of several matching keys wins. A null or missing
// field keeps its empty, 0 or false value, unknown keys are passed over, and a bare null reads as
// an empty frame.
TEST(FrameReader, VisitorFramesReadAsTheChannelNeeds) {
  struct Case {
    std::string text;
    std::string content;
    uint64_t seq;
    std::string salt, metadata;
    bool encrypted;
  } cases[] = {
      {R"({"content":"Y3Q=","seq_num":3,"is_encrypted":true,"salt":"00ff","metadata":"m"})", "Y3Q=", 3, "00ff", "m", true},
      {R"({"CONTENT":"a","Seq_Num":18446744073709551615,"SALT":"AB"})", "a", 18446744073709551615u, "AB", "", false},
      {R"({"content":"first","Content":"second"})", "second", 0, "", "", false},
      {R"({"content":"a","content":"b"})", "b", 0, "", "", false},
      {R"({"content":null,"seq_num":null,"metadata":null,"is_encrypted":null,"extra":[1,{}]})", "", 0, "", "", false},
      {"null", "", 0, "", "", false},
      {R"({"content":"\u003cb\u003e"})", "<b>", 0, "", "", false},
  };
  for (const Case& c : cases) {
    const auto f = ReadVisitorFrame(c.text);
    // Stops the test on a refusal, since the lines below dereference the frame.
    ASSERT_TRUE(f) << c.text << ": " << f.Err().Text();
    EXPECT_EQ(f->Content, c.content) << c.text;
    EXPECT_EQ(f->SeqNum, c.seq) << c.text;
    EXPECT_EQ(f->Salt, c.salt) << c.text;
    EXPECT_EQ(f->Metadata, c.metadata) << c.text;
    EXPECT_EQ(f->IsEncrypted, c.encrypted) << c.text;
  }
}

// A sequence number must be written as a plain whole number from 0 to 18446744073709551615: 1e2 is
// refused although it equals 100, and so is the value one above the maximum.
TEST(FrameReader, RefusedFrames) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "incomplete JSON"},
      {"{", "incomplete JSON"},
      {"[1]", "json: cannot read array into an object"},
      {R"("text")", "json: cannot read string into an object"},
      {R"({"content":5})", "json: cannot read number into field \"content\" of type string"},
      {R"({"seq_num":"1"})", "json: cannot read string into field \"seq_num\" of type uint64"},
      {R"({"seq_num":-1})", "json: cannot read number -1 into field \"seq_num\" of type uint64"},
      {R"({"seq_num":1.5})", "json: cannot read number 1.5E0 into field \"seq_num\" of type uint64"},
      {R"({"seq_num":1e2})", "json: cannot read number 1E2 into field \"seq_num\" of type uint64"},
      {R"({"seq_num":18446744073709551616})",
       "json: cannot read number 1.8446744073709552E19 into field \"seq_num\" of type uint64"},
      {R"({"is_encrypted":"true"})", "json: cannot read string into field \"is_encrypted\" of type bool"},
      {R"({"content":"a"} x)", "extra data"},
  };
  for (const Case& c : cases) {
    const auto f = ReadVisitorFrame(c.text);
    ASSERT_FALSE(f) << c.text;
    // The whole text is compared, so a change of wording in the reader has to be made here as
    // well.
    EXPECT_EQ(f.Err().Text(), c.error) << c.text;
  }
}

// The session id comes through as written, capitals included; only the key's case is ignored.
TEST(FrameReader, BackendFrames) {
  const auto f = ReadBackendFrame(R"({"Content":"hi","SESSION_ID":"ABC","metadata":"m","x":1})");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Content, "hi");
  EXPECT_EQ(f->SessionId, "ABC");
  EXPECT_EQ(f->Metadata, "m");
  const auto bad = ReadBackendFrame(R"({"content":"hi","session_id":7})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.Err().Text(), "json: cannot read number into field \"session_id\" of type string");
}

}  // namespace
}  // namespace quorvel
