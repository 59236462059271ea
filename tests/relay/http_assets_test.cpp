/*
 * Sends raw HTTP requests to a started relay and checks the status, headers and body of the
 * answers for the widget page and the files around it. Most cases are rows of one table, sent in
 * turn over a single connection, with their expected values drawn from the constants at the top.
 * The stylesheet and the script can be fetched under a plain address, which must be revalidated,
 * or under a name holding their digest, which may be cached for long. Further tests cover HEAD, a
 * body sent after 100 Continue, another assets root and the answers that close the connection.
 */
#include "relay_fixture.hpp"

namespace quorvel::testing {
namespace {

// The fixture's widget page as served: the two exact tags name the
// stylesheet and the script by the digests of what the relay serves.
constexpr std::string_view kPage =
    "<!DOCTYPE html>\n"
    "<link href=\"/css/style.589af21bb649d350.css\" rel=\"stylesheet\">\n"
    "<link rel=\"stylesheet\" href=\"/css/style.css\">\n"
    "<script src=\"/js/application.b603d946eb2b396c.js\" type=\"module\"></script>\n"
    "<p>chat</p>\n";
// The relay adds this to the end of the built-in stylesheet, so the digest in the tag and in the
// page's link changes from 9767e91e9d4b0334 to 589af21bb649d350.
constexpr std::string_view kCustomCss = "h1 { color: blue; }\n";
// SHA-256 of the built-in stylesheet followed by the custom one.
constexpr std::string_view kStyleTag = "W/\"589af21bb649d350\"";
// The same 16 digits stand in the script's name in the page, so a new script changes the tag and
// the name together.
constexpr std::string_view kScriptTag = "W/\"b603d946eb2b396c\"";
// Goes only with names that hold a digest: changed bytes get a new name, so a copy may be kept for
// 31536000 seconds, which is 365 days.
constexpr std::string_view kLongLived = "public, max-age=31536000, immutable";
// Lets a cache keep a copy but makes it ask before each use; the ETag then allows a short 304 in
// answer.
constexpr std::string_view kRevalidate = "no-cache";
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";

// A header's expected value; kAbsent: must not be there, kAny: any value.
constexpr std::string_view kAbsent = "<absent>";
constexpr std::string_view kAny = "<any>";

// The page must not be stored, so it has no ETag to revalidate with. It alone is expected to carry
// the cross-origin headers, and OPTIONS on it gives these same headers.
const std::vector<std::pair<std::string_view, std::string_view>> kWidgetHeaders = {
    {"Content-Type", kHtml},
    {"Cache-Control", "no-store"},
    {"X-Dev-Served-At", kAny},
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "GET, OPTIONS"},
    {"Access-Control-Allow-Headers", "Content-Type, Authorization"},
    {"ETag", kAbsent},
};

// A 404 must carry neither a tag nor the page's cross-origin headers.
const std::vector<std::pair<std::string_view, std::string_view>> kNotFoundHeaders = {
    {"Content-Type", kText},
    {"X-Content-Type-Options", "nosniff"},
    {"ETag", kAbsent},
    {"Access-Control-Allow-Origin", kAbsent},
};

// One row of the answers table. Only the headers listed are compared, so a row names just those
// that matter to it. The name and headers are views of literals and constants, which outlive the
// row, while the request and body own their text because some are put together at run time.
struct AssetCase {
  std::string_view name;
  std::string request;  // up to the blank line that ends the head
  int status;
  std::vector<std::pair<std::string_view, std::string_view>> headers;
  std::optional<std::string> body;  // none: not checked
};

// Leaves out the blank line that ends the head, so the caller must add it. Header lines given in
// extra must each end in CRLF, or they would run into what follows.
std::string Get(std::string_view target, std::string_view extra = "", std::string_view method = "GET") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: relay.test\r\n" + std::string(extra);
}

// "2025-03-01T09:30:00+01:00" or "...Z".
bool IsRFC3339Seconds(std::string_view t) {
  // The length picks the form: 20 characters for a time in Z, otherwise the 25 of one with an
  // offset. In the shape, d stands for a digit and + for either sign; other characters stand for
  // themselves.
  const std::string_view shape = t.size() == 20 ? "dddd-dd-ddTdd:dd:ddZ" : "dddd-dd-ddTdd:dd:dd+dd:dd";
  // Has to come before the loop, which indexes the shape by positions in the text.
  if (t.size() != shape.size()) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    // The cast matters because isdigit is undefined for a negative char, which a byte above 127
    // can be.
    const bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(t[i])) != 0
                    : shape[i] == '+' ? t[i] == '+' || t[i] == '-'
                                      : t[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

class AssetsTest : public ServerFixture {};

// The If-None-Match rows show that the tag is compared as written: it is found within a list, but
// a star, the tag without its W/ and a tag on a second header line all get the full 200 answer.
// OPTIONS and POST are answered with the file, as GET is.
TEST_F(AssetsTest, AnswersTable) {
  // Set before the start, because the served stylesheet and the digests in the page depend on it.
  config_.CustomCSS = kCustomCss;
  StartServer();
  // The custom rules come last, so they win over built-in rules of equal weight. The digest covers
  // the bytes in this order.
  const std::string css = "body { color: red; }\n" + std::string(kCustomCss);
  const std::string tag(kStyleTag);
  const std::vector<AssetCase> cases = {
      {"widget page", Get("/"), 200, kWidgetHeaders, std::string(kPage)},
      {"widget page by name", Get("/index.html"), 200, kWidgetHeaders, std::string(kPage)},
      {"widget page with query", Get("/?ws=%2Fws&min_mode=icon"), 200, kWidgetHeaders, std::string(kPage)},
      {"stylesheet with custom rules", Get("/css/style.css"), 200,
       {{"Content-Type", "text/css; charset=utf-8"},
        {"ETag", kStyleTag},
        {"Cache-Control", kRevalidate},
        {"Access-Control-Allow-Origin", kAbsent},
        {"X-Dev-Served-At", kAbsent}},
       css},
      {"If-None-Match exact", Get("/css/style.css", "If-None-Match: " + tag + "\r\n"), 304,
       {{"ETag", kStyleTag}, {"Cache-Control", kRevalidate}, {"Content-Type", kAbsent}, {"Content-Length", kAbsent}},
       ""},
      {"If-None-Match of the built-in stylesheet alone", Get("/css/style.css", "If-None-Match: W/\"9767e91e9d4b0334\"\r\n"),
       200, {{"ETag", kStyleTag}}, css},
      {"stylesheet by the page's name", Get("/css/style.589af21bb649d350.css"), 200,
       {{"Content-Type", "text/css; charset=utf-8"}, {"ETag", kStyleTag}, {"Cache-Control", kLongLived}}, css},
      {"page's stylesheet revalidated", Get("/css/style.589af21bb649d350.css", "If-None-Match: " + tag + "\r\n"), 304,
       {{"ETag", kStyleTag}, {"Cache-Control", kLongLived}, {"Content-Length", kAbsent}}, ""},
      {"script by the page's name", Get("/js/application.b603d946eb2b396c.js"), 200,
       {{"Content-Type", "text/javascript; charset=utf-8"}, {"ETag", kScriptTag}, {"Cache-Control", kLongLived}},
       "console.log(1);\n"},
      {"script at its plain address", Get("/js/application.js"), 200,
       {{"ETag", kScriptTag}, {"Cache-Control", kRevalidate}}, "console.log(1);\n"},
      {"page's script revalidated",
       Get("/js/application.b603d946eb2b396c.js", "If-None-Match: " + std::string(kScriptTag) + "\r\n"), 304,
       {{"ETag", kScriptTag}, {"Cache-Control", kLongLived}}, ""},
      {"a digest name the set does not hold", Get("/css/style.9767e91e9d4b0334.css"), 404, kNotFoundHeaders,
       "404 page not found\n"},
      {"If-None-Match list", Get("/css/style.css", "If-None-Match: \"zz\", " + tag + "\r\n"), 304,
       {{"ETag", kStyleTag}}, ""},
      {"If-None-Match first line only",
       Get("/css/style.css", "If-None-Match: \"zz\"\r\nIf-None-Match: " + tag + "\r\n"), 200,
       {{"ETag", kStyleTag}}, css},
      {"If-None-Match without W/", Get("/css/style.css", "If-None-Match: \"589af21bb649d350\"\r\n"), 200,
       {{"ETag", kStyleTag}}, css},
      {"If-None-Match star", Get("/css/style.css", "If-None-Match: *\r\n"), 200, {{"ETag", kStyleTag}}, css},
      {"source map sniffed as text", Get("/js/application.js.map"), 200,
       {{"Content-Type", kText}, {"ETag", kAny}, {"Cache-Control", kRevalidate}},
       "{\"version\":3,\"sources\":[],\"mappings\":\"\"}\n"},
      {"empty file", Get("/.gitkeep"), 200,
       {{"ETag", "W/\"e3b0c44298fc1c14\""}, {"Content-Type", kAbsent}, {"Content-Length", "0"}}, ""},
      {"tag of abc", Get("/abc.txt"), 200, {{"ETag", "W/\"ba7816bf8f01cfea\""}, {"Content-Type", kText}}, "abc"},
      {"binary sniffed", Get("/blob.bin"), 200, {{"Content-Type", "application/octet-stream"}},
       std::string("\x00\x01\x02\x03", 4)},
      {"script", Get("/js/x.js"), 200, {{"Content-Type", "text/javascript; charset=utf-8"}}, "export const x = 1;\n"},
      {"icon", Get("/img/chat.svg"), 200, {{"Content-Type", "image/svg+xml"}, {"Cache-Control", kRevalidate}},
       "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>\n"},
      {"embed example", Get("/embed_example.html"), 200,
       {{"Content-Type", kHtml}, {"ETag", kAny}, {"Cache-Control", kRevalidate}},
       "<!DOCTYPE html>\n<title>Embed</title>\n"},
      {"missing file", Get("/missing.js"), 404, kNotFoundHeaders, "404 page not found\n"},
      {"folder", Get("/css/"), 404, kNotFoundHeaders, "404 page not found\n"},
      {"source path", Get("/server/dist/index.html"), 404, kNotFoundHeaders, "404 page not found\n"},
      {"index below a folder", Get("/css/index.html"), 404, kNotFoundHeaders, "404 page not found\n"},
      {"OPTIONS widget page", Get("/", "", "OPTIONS"), 200, kWidgetHeaders, std::string(kPage)},
      {"OPTIONS file", Get("/js/x.js", "", "OPTIONS"), 200,
       {{"Access-Control-Allow-Origin", kAbsent}, {"Access-Control-Allow-Methods", kAbsent}},
       "export const x = 1;\n"},
      {"POST like GET", Get("/docs.html", "Content-Length: 3\r\n", "POST") + "\r\na=1", 200,
       {{"Content-Type", kHtml}, {"ETag", kAny}}, "<!DOCTYPE html>\n<title>Docs</title>\n"},
      {"subtree root without slash", Get("/css"), 301, {{"Location", "/css/"}}, "<a href=\"/css/\">Moved Permanently</a>.\n\n"},
      {"dot-dot path keeps query", Get("/a/../docs.html?x=1"), 301, {{"Location", "/docs.html?x=1"}}, std::nullopt},
      {"doubled slash", Get("//x"), 301, {{"Location", "/x"}}, std::nullopt},
  };

  // All on one connection: every answer keeps it open.
  RawClient client(PublicPort());
  ASSERT_TRUE(client.Connected());
  for (const AssetCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request = c.request;
    // The POST row already holds its blank line and the three bytes a=1; a further CRLF there
    // would land in front of the next request.
    if (request.find("\r\n\r\n") == std::string::npos) request += "\r\n";
    client.Send(request);
    const HttpResponse res = client.Read();
    // Ends the whole table on a wrong status, and prints the head to show what came instead.
    ASSERT_EQ(res.status, c.status) << res.head;
    for (const auto& [name, value] : c.headers) {
      const auto got = res.Header(name);
      if (value == kAbsent) {
        // The message dereferences the header only when the check fails, which is just when there
        // is a value to print.
        EXPECT_FALSE(got) << name << ": " << *got;
      } else if (value == kAny) {
        EXPECT_TRUE(got) << name;
      } else {
        // A missing header is compared as the marker text, so it fails as a readable mismatch and
        // no empty optional is dereferenced.
        EXPECT_EQ(got.value_or("<absent>"), value) << name;
      }
    }
    if (const auto served_at = res.Header("X-Dev-Served-At")) {
      EXPECT_TRUE(IsRFC3339Seconds(*served_at)) << *served_at;
    }
    EXPECT_TRUE(res.Header("Date"));
    // HTTP/1.1 connections stay open by default, so an answer that keeps one open has no need to
    // say so.
    EXPECT_FALSE(res.Header("Connection"));
    if (c.body) {
      EXPECT_EQ(res.body, *c.body);
    }
    // A 304 has no body and its rows expect no length; for other answers the length must match the
    // bytes read, even for the empty file.
    if (c.status != 304) {
      EXPECT_EQ(res.Header("Content-Length"), std::to_string(res.body.size()));
    }
  }
  EXPECT_EQ(log_->Records().size(), 2U) << "only the two start records; asset requests log nothing";
}

TEST_F(AssetsTest, HeadGivesHeadersWithoutBody) {
  StartServer();
  RawClient client(PublicPort());
  client.Send(Get("/docs.html", "", "HEAD") + "\r\n");
  // The head announces a length although no body follows, so the reader has to be told not to wait
  // for one.
  const HttpResponse head = client.Read(/*head_only=*/true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Type"), kHtml);
  // The size of the docs page a GET would return: 16 bytes for the first line and 20 for the title
  // line, line ends included.
  EXPECT_EQ(head.Header("Content-Length"), "36");
  // The next answer starts right after the head: no body was sent.
  client.Send(Get("/abc.txt") + "\r\n");
  EXPECT_EQ(client.Read().body, "abc");
}

// A client that sends Expect holds its body back until the relay answers 100. The request then
// gets its final answer, which is the file; the five bytes sent have no effect on it.
TEST_F(AssetsTest, BodyAfterContinue) {
  StartServer();
  RawClient client(PublicPort());
  client.Send("POST /abc.txt HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(client.Read().status, 100);
  client.Send("hello");
  const HttpResponse res = client.Read();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "abc");
}

// Another root holds the extracted files, named for the built-in bytes: the
// custom stylesheet, which only the relay serves, stays out of the name.
TEST_F(AssetsTest, WidgetPageUsesAbsoluteAssetsRoot) {
  // Given without a closing slash; the links expected below have exactly one between this root and
  // the path.
  config_.AssetsUrl = "https://cdn.example.com/quorvel";
  config_.CustomCSS = kCustomCss;
  StartServer();
  const std::string expected =
      "<!DOCTYPE html>\n"
      "<link href=\"https://cdn.example.com/quorvel/css/style.9767e91e9d4b0334.css\" rel=\"stylesheet\">\n"
      "<link rel=\"stylesheet\" href=\"/css/style.css\">\n"
      "<script src=\"https://cdn.example.com/quorvel/js/application.b603d946eb2b396c.js\" type=\"module\"></script>\n"
      "<p>chat</p>\n";
  // Asks twice, so that a page altered by its first serving would show in the second answer.
  for (int i = 0; i < 2; ++i) {
    const HttpResponse res = Exchange(PublicPort(), "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, expected);
  }
}

// Three requests after which the relay must close: one that asks for it, one in HTTP/1.0 and one
// it cannot parse. Each needs its own connection, as the one before is gone.
TEST_F(AssetsTest, ClosingAnswers) {
  StartServer();
  RawClient closing(PublicPort());
  closing.Send("GET /abc.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const HttpResponse res = closing.Read();
  EXPECT_EQ(res.body, "abc");
  EXPECT_EQ(res.Header("Connection"), "close");
  EXPECT_TRUE(closing.ClosedQuietly());

  RawClient old(PublicPort());
  // HTTP/1.0 needs no Host line and closes by default. The answer's status line names the same
  // version, which the first 15 characters of the head show.
  old.Send("GET /abc.txt HTTP/1.0\r\n\r\n");
  const HttpResponse res10 = old.Read();
  EXPECT_EQ(res10.head.substr(0, 15), "HTTP/1.0 200 OK");
  EXPECT_EQ(res10.body, "abc");
  EXPECT_TRUE(old.ClosedQuietly());

  RawClient bad(PublicPort());
  // The letters zz are not hexadecimal digits, so the path cannot be decoded and the request is
  // refused before a file is looked up.
  bad.Send("GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n");
  const HttpResponse refused = bad.Read();
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.Header("Connection"), "close");
  EXPECT_TRUE(bad.ClosedQuietly());
}

// A slash is added only where none ends the text, so a second pass changes nothing, and an empty
// setting means the relay's own root.
TEST(NormaliseAssetsUrl, AppendsSlash) {
  EXPECT_EQ(NormaliseAssetsUrl(""), "/");
  EXPECT_EQ(NormaliseAssetsUrl("/static"), "/static/");
  EXPECT_EQ(NormaliseAssetsUrl("/static/"), "/static/");
}

}  // namespace
}  // namespace quorvel::testing
