#include "server/assets/content_address.hpp"

#include <gtest/gtest.h>

#include "server/assets/asset_fs.hpp"

namespace quorvel {
namespace {

TEST(ContentAddress, DigestIsTheHeadOfSHA256OverAllParts) {
  EXPECT_EQ(ContentDigest({}), "e3b0c44298fc1c14");
  EXPECT_EQ(ContentDigest({"abc"}), "ba7816bf8f01cfea");
  EXPECT_EQ(ContentDigest({"a", "", "bc"}), "ba7816bf8f01cfea");
}

TEST(ContentAddress, NamesCarryTheDigestBeforeTheExtension) {
  const std::string d = "0123456789abcdef";
  struct Case {
    std::string_view name, want;
  } cases[] = {{"css/style.css", "css/style.0123456789abcdef.css"},
               {"js/application.js", "js/application.0123456789abcdef.js"},
               {"js/application.js.map", "js/application.js.0123456789abcdef.map"},
               {"a.b/README", "a.b/README.0123456789abcdef"}};
  for (const Case& c : cases) {
    EXPECT_EQ(ContentAddressedName(c.name, d), c.want) << c.name;
    EXPECT_TRUE(CarriesDigest(c.want, d)) << c.want;
    EXPECT_FALSE(CarriesDigest(c.name, d)) << c.name;
  }
  EXPECT_FALSE(CarriesDigest("css/style.0123456789abcdee.css", d));
  EXPECT_FALSE(CarriesDigest("css/style0123456789abcdef.css", d));
  EXPECT_FALSE(CarriesDigest("0123456789abcdef.css", d));
}

// The copies are named when the set is embedded, by the build's own rule;
// the relay names the same files at run time. Both must agree, or the widget
// page would name files that extraction never wrote.
TEST(ContentAddress, BuiltinSetHoldsACopyUnderEachContentAddressedName) {
  const AssetFS& set = AssetFS::Builtin();
  for (std::string_view name : kContentAddressedFiles) {
    const auto plain = set.ReadFile(name);
    ASSERT_TRUE(plain) << plain.Err().Text();
    const std::string addressed = ContentAddressedName(name, ContentDigest({*plain}));
    const auto copy = set.ReadFile(addressed);
    ASSERT_TRUE(copy) << copy.Err().Text();
    EXPECT_EQ(*copy, *plain) << addressed;
  }
}

}  // namespace
}  // namespace quorvel
