// Argon2id password hashes: what HashPassword writes and what
// ReadPasswordHash takes.
#include "server/relay/password_hash.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel {
namespace {

// No costs are passed, so the defaults apply, and reading them back has to give kOperatorCosts.
TEST(PasswordHash, WritesTheStandardFormWithAFreshSaltAndChecksIt) {
  Result<std::string> first = HashPassword("correct horse");
  Result<std::string> second = HashPassword("correct horse");
  ASSERT_TRUE(first.Ok()) << first.Err().Text();
  ASSERT_TRUE(second.Ok()) << second.Err().Text();
  // 16-byte salt and 32-byte hash: 22 and 43 characters of base64.
  EXPECT_TRUE(first->starts_with("$argon2id$v=19$m=65536,t=3,p=1$")) << *first;
  // The base64 has no padding: 128 bits at 6 a character round up to 22, and 256 bits to 43. The 1
  // is the "$" between salt and hash.
  EXPECT_EQ(first->size(), std::string("$argon2id$v=19$m=65536,t=3,p=1$").size() + 22 + 1 + 43);
  // The same password gives different text because each call draws its own salt.
  EXPECT_NE(*first, *second);
  // Asserted first because the next line dereferences the result.
  ASSERT_TRUE(ReadPasswordHash(*first).Ok());
  EXPECT_EQ(*ReadPasswordHash(*first), kOperatorCosts);

  EXPECT_TRUE(PasswordMatches(*first, "correct horse"));
  EXPECT_TRUE(PasswordMatches(*second, "correct horse"));
  EXPECT_FALSE(PasswordMatches(*first, "correct horsE"));
  EXPECT_FALSE(PasswordMatches(*first, "correct hors"));
  EXPECT_FALSE(PasswordMatches(*first, ""));
}

TEST(PasswordHash, KeepsEveryByteOfThePassword) {
  const Argon2idCosts cheap{64, 1, 1};
  // The length is given because the constructor would otherwise stop at the zero byte; "pass"
  // below is what code reading up to that byte would have hashed.
  const std::string with_nul("pass\0word", 9);
  Result<std::string> hash = HashPassword(with_nul, cheap);
  ASSERT_TRUE(hash.Ok());
  EXPECT_EQ(*ReadPasswordHash(*hash), cheap);
  EXPECT_TRUE(PasswordMatches(*hash, with_nul));
  EXPECT_FALSE(PasswordMatches(*hash, "pass"));
  Result<std::string> empty = HashPassword("", cheap);
  ASSERT_TRUE(empty.Ok());
  EXPECT_TRUE(PasswordMatches(*empty, ""));
  EXPECT_FALSE(PasswordMatches(*empty, " "));
}

TEST(PasswordHash, ReadsOnlyArgon2idOfVersion13WithinItsLimits) {
  const std::string salt = "c2FsdHNhbHRzYWx0";  // 12 bytes
  // 43 characters decode to 32 bytes. They come from no password, which is enough here because
  // ReadPasswordHash checks only the form and the limits.
  const std::string tail = "$" + salt + "$" + std::string(43, 'A');
  const std::string wrong_form = "not an Argon2id hash ($argon2id$v=19$m=...,t=...,p=...$salt$hash)";
  const std::string costs_text = "costs out of range (m from 8 KiB a lane to 1048576, t from 1 to 64, p from 1 to 16)";
  struct Case {
    std::string encoded;
    std::string error;  // empty: taken
  };
  // Lengths count decoded bytes: 10 salt characters give 7, one too few, and 88 give 66, two too
  // many; "AAAA" gives a hash of 3. Memory needs 8 KiB a lane, so m=15 with p=2 misses 16. In the
  // salt ending "cw" the last character's four spare bits are zero; "cx" sets one of them and is
  // refused. A number too large for 32 bits is a wrong form, while 1048577 is read and found out
  // of range.
  const std::vector<Case> cases = {
      {"$argon2id$v=19$m=65536,t=3,p=1" + tail, ""},
      {"$argon2id$v=19$m=8,t=1,p=1" + tail, ""},
      {"$argon2id$v=19$m=1048576,t=64,p=16" + tail, ""},
      {"$argon2id$v=19$m=65536,t=3,p=1$c2FsdHNhbHRzYWx0cw$" + std::string(43, 'A'), ""},
      {"$argon2i$v=19$m=65536,t=3,p=1" + tail, wrong_form},
      {"$argon2d$v=19$m=65536,t=3,p=1" + tail, wrong_form},
      {"$argon2id$v=16$m=65536,t=3,p=1" + tail, wrong_form},
      {"$argon2id$m=65536,t=3,p=1" + tail, wrong_form},
      {"$argon2id$v=19$t=3,m=65536,p=1" + tail, wrong_form},
      {"$argon2id$v=19$m=065536,t=3,p=1" + tail, wrong_form},
      {"$argon2id$v=19$m=-1,t=3,p=1" + tail, wrong_form},
      {"$argon2id$v=19$m=99999999999,t=3,p=1" + tail, wrong_form},
      {"$argon2id$v=19$m=65536,t=3,p=1" + tail + " ", wrong_form},
      {"$argon2id$v=19$m=65536,t=3,p=1" + tail + "=", wrong_form},
      {"$argon2id$v=19$m=65536,t=3,p=1$" + salt, wrong_form},
      {"$argon2id$v=19$m=65536,t=3,p=1$" + salt + "$", "the hash must be 4 to 64 bytes"},
      {"$argon2id$v=19$m=65536,t=3,p=1$c2FsdHNhbHRzYWx0cx$" + std::string(43, 'A'), wrong_form},
      {"$argon2id$v=19$m=65536,t=3,p=1$c2FsdHNhbA$" + std::string(43, 'A'), "the salt must be 8 to 64 bytes"},
      {"$argon2id$v=19$m=65536,t=3,p=1$" + std::string(88, 'A') + "$AAAAAA",
       "the salt must be 8 to 64 bytes"},
      {"$argon2id$v=19$m=65536,t=3,p=1$" + salt + "$AAAA", "the hash must be 4 to 64 bytes"},
      {"$argon2id$v=19$m=65536,t=3,p=0" + tail, costs_text},
      {"$argon2id$v=19$m=65536,t=0,p=1" + tail, costs_text},
      {"$argon2id$v=19$m=15,t=1,p=2" + tail, costs_text},
      {"$argon2id$v=19$m=1048577,t=3,p=1" + tail, costs_text},
      {"$argon2id$v=19$m=65536,t=65,p=1" + tail, costs_text},
      {"$argon2id$v=19$m=65536,t=3,p=17" + tail, costs_text},
      {"", wrong_form},
  };
  for (const Case& c : cases) {
    Result<Argon2idCosts> read = ReadPasswordHash(c.encoded);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so Err() is not called on
      // a good result.
      EXPECT_TRUE(read.Ok()) << c.encoded << ": " << read.Err().Text();
    } else {
      ASSERT_FALSE(read.Ok()) << c.encoded;
      EXPECT_EQ(read.Err().Text(), c.error) << c.encoded;
    }
  }
}

}  // namespace
}  // namespace quorvel
