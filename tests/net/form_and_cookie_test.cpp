// Reading form-encoded bodies and Cookie headers.
#include <gtest/gtest.h>

#include "server/net/cookie_header.hpp"
#include "server/net/form_fields.hpp"

namespace quorvel {
namespace {

namespace http = boost::beast::http;

TEST(FormField, DecodesTheNamedFieldOrNone) {
  struct Case {
    std::string_view body, name;
    std::optional<std::string> want;
  };
  // A plus sign and percent escapes are decoded in values, and escapes in names too: n%61me is
  // name. The first match wins, a field without an equals sign counts as empty, and a bad or
  // cut-off escape in the value yields no field at all.
  const Case cases[] = {
      {"name=alice&password=s3cret", "name", "alice"},
      {"name=alice&password=s3cret", "password", "s3cret"},
      {"password=a+b%20c%26d%3D", "password", "a b c&d="},
      {"n%61me=x", "name", "x"},
      {"name=&password=x", "name", ""},
      {"name", "name", ""},
      {"name=first&name=second", "name", "first"},
      {"other=1", "name", std::nullopt},
      {"", "name", std::nullopt},
      {"name=%4", "name", std::nullopt},
      {"name=%zz", "name", std::nullopt},
      {"name=%", "name", std::nullopt},
      {"xname=1&name=2", "name", "2"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormField(c.body, c.name), c.want) << c.body << " " << c.name;

  EXPECT_TRUE(IsFormContentType("application/x-www-form-urlencoded"));
  // The media type is compared without regard to case, and parameters after the semicolon are
  // ignored.
  EXPECT_TRUE(IsFormContentType("Application/X-WWW-Form-Urlencoded; charset=UTF-8"));
  EXPECT_FALSE(IsFormContentType("multipart/form-data; boundary=x"));
  EXPECT_FALSE(IsFormContentType("text/plain"));
  EXPECT_FALSE(IsFormContentType(""));
}

TEST(CookieValue, FindsTheNamedCookieAmongAllCookieHeaders) {
  RequestMessage req{http::verb::get, "/", 11};
  EXPECT_EQ(CookieValue(req, "quorvel_console"), std::nullopt);
  // insert adds a further Cookie header where set would replace the first one. The name must match
  // in full, so xquorvel_console is not taken for quorvel_console.
  req.insert(http::field::cookie, "theme=dark; xquorvel_console=no");
  // Covers a missing space after the semicolon, quotes that are stripped from the value, a space
  // before the next semicolon, and a repeated name, where the first value counts.
  req.insert(http::field::cookie, "a=1;quorvel_console=\"abc\" ; quorvel_console=second");
  EXPECT_EQ(CookieValue(req, "quorvel_console"), "abc");
  EXPECT_EQ(CookieValue(req, "theme"), "dark");
  EXPECT_EQ(CookieValue(req, "a"), "1");
  EXPECT_EQ(CookieValue(req, "missing"), std::nullopt);
}

}  // namespace
}  // namespace quorvel
