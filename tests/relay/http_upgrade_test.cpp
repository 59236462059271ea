/*
 * Sends raw upgrade requests to both ports of a running relay and checks the answer on the wire
 * together with what was logged. Requests are built as text with a port placeholder, filled in
 * once the listener's ephemeral port is known, then sent through a plain socket client. An
 * accepted upgrade is followed by a close handshake; a refused one must carry the right status,
 * headers and body and leave one error record. Further tests cover bytes sent too early and paths
 * the internal port doesn't serve.
 */
#include "relay_fixture.hpp"

namespace quorvel::testing {
namespace {

// The accept value is derived from the key alone, so a request expected to succeed has to send
// exactly this key to match kAccept.
constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr std::string_view kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";  // RFC 6455's example

enum class Port { kPublic, kInternal };

struct UpgradeCase {
  std::string_view name;
  Port port;
  std::string request;  // "{port}" stands for the listener's port
  int status;
  std::string_view body;  // for refusals
};

// A valid upgrade request with `extra` headers; `method` and `path` vary.
std::string Upgrade(std::string_view extra = "", std::string_view method = "GET", std::string_view path = "/ws",
                    std::string_view version = "13", std::string_view key = kKey) {
  // Each header in `extra` must bring its own \r\n, because the blank line that ends the request
  // follows at once. With "Origin: null\r\n" the text ends in "Origin: null\r\n\r\n".
  return std::string(method) + " " + std::string(path) +
         " HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: " + std::string(version) + "\r\nSec-WebSocket-Key: " + std::string(key) + "\r\n" +
         std::string(extra) + "\r\n";
}

std::string WithPort(std::string text, uint16_t port) {
  // 6 is the length of "{port}". The digits put in hold no brace, so each round removes one
  // placeholder and the loop ends.
  for (size_t at; (at = text.find("{port}")) != std::string::npos;) text.replace(at, 6, std::to_string(port));
  return text;
}

class UpgradeTest : public ServerFixture {
 protected:
  // What was logged after the first `from` records, leaving out a backend's
  // connect and disconnect, which an accepted internal upgrade logs (the
  // disconnect maybe only during the next case).
  std::vector<CapturedRecord> NewRecordsBesideBackendInfo(size_t from) const {
    auto records = log_->Records();
    std::vector<CapturedRecord> rest;
    for (size_t i = from; i < records.size(); ++i) {
      const auto& r = records[i];
      // Level and message must both match, so an error with one of these texts would still be
      // returned.
      if (r.level == kLevelInfo && (r.message == "backend connected" || r.message == "backend disconnected")) continue;
      rest.push_back(r);
    }
    return rest;
  }
};

TEST_F(UpgradeTest, PolicyTable) {
  StartServer();
  // The origin is compared with the Host header including the port, ignoring letter case:
  // LocalHost matches localhost, while port 1 is refused. The two bad keys are kKey without its ==
  // padding and kKey with one character turned into an asterisk.
  const std::vector<UpgradeCase> cases = {
      {"no origin", Port::kPublic, Upgrade(), 101, ""},
      {"no origin, internal", Port::kInternal, Upgrade(), 101, ""},
      {"same origin", Port::kPublic, Upgrade("Origin: http://127.0.0.1:{port}\r\n"), 101, ""},
      {"origin host in other case", Port::kPublic,
       "GET /ws HTTP/1.1\r\nHost: localhost:{port}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
       "Origin: http://LocalHost:{port}\r\n\r\n",
       101, ""},
      {"subprotocol and compression offered", Port::kPublic,
       Upgrade("Sec-WebSocket-Protocol: chat\r\nSec-WebSocket-Extensions: permessage-deflate\r\n"), 101, ""},
      {"token lists in any case", Port::kPublic,
       "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, UPGRADE\r\nUpgrade: h2c, WebSocket\r\n"
       "Sec-WebSocket-Version: 8, 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       101, ""},
      {"origin with another port", Port::kPublic, Upgrade("Origin: http://127.0.0.1:1\r\n"), 403, "Forbidden\n"},
      {"null origin", Port::kPublic, Upgrade("Origin: null\r\n"), 403, "Forbidden\n"},
      {"file origin", Port::kPublic, Upgrade("Origin: file://\r\n"), 403, "Forbidden\n"},
      {"other site", Port::kInternal, Upgrade("Origin: https://evil.example\r\n"), 403, "Forbidden\n"},
      {"plain GET", Port::kPublic, "GET /ws HTTP/1.1\r\nHost: x\r\n\r\n", 400, "Bad Request\n"},
      {"Upgrade header missing", Port::kPublic,
       "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       400, "Bad Request\n"},
      {"POST", Port::kPublic, Upgrade("", "POST"), 405, "Method Not Allowed\n"},
      {"version 8", Port::kPublic, Upgrade("", "GET", "/ws", "8"), 400, "Bad Request\n"},
      {"key of 15 bytes", Port::kPublic, Upgrade("", "GET", "/ws", "13", "dGhlIHNhbXBsZSBub25jZQ"), 400,
       "Bad Request\n"},
      {"key not base64", Port::kInternal, Upgrade("", "GET", "/ws", "13", "dGhlIHNhbXBsZSBub25j*Q=="), 400,
       "Bad Request\n"},
  };

  for (const UpgradeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = c.port == Port::kPublic ? PublicPort() : InternalPort();
    // All cases share one server and one log, so the count is taken before connecting and only
    // later records are judged.
    const size_t records_before = log_->Records().size();
    RawClient client(port);
    client.Send(WithPort(c.request, port));
    // After a 101 the connection carries frames, not a body, so only the head is read and the
    // frame bytes stay for ReadBytes.
    const HttpResponse res = client.Read(/*head_only=*/c.status == 101);
    ASSERT_EQ(res.status, c.status) << res.head;
    if (c.status == 101) {
      // The whole head is compared, which also proves that an offered subprotocol or compression
      // is not taken up: no header for either may appear.
      EXPECT_EQ(res.head, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: " + std::string(kAccept) + "\r\n\r\n");
      // A close frame (1000, masked with a zero key) is answered with the same code.
      client.Send(std::string("\x88\x82\x00\x00\x00\x00\x03\xE8", 8));
      // The reply is unmasked: 0x88 is a final close frame, 0x02 its length, and 0x03E8 is 1000.
      // The explicit lengths, 8 sent and 4 expected, keep the zero bytes in the sent string from
      // cutting it short.
      EXPECT_EQ(client.ReadBytes(4), std::string("\x88\x02\x03\xE8", 4));
      EXPECT_TRUE(NewRecordsBesideBackendInfo(records_before).empty());
      continue;
    }
    EXPECT_EQ(res.Header("Sec-Websocket-Version"), "13");
    EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.body, c.body);
    // The log is read as soon as the answer has arrived, so the relay has to record the error
    // before it finishes answering.
    const auto records = NewRecordsBesideBackendInfo(records_before);
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records.back().level, kLevelError);
    EXPECT_EQ(records.back().message, c.port == Port::kPublic ? "upgrade error" : "upgrade internal error");
    EXPECT_FALSE(records.back().attrs.at("error").empty());
  }
}

TEST_F(UpgradeTest, DataBeforeHandshakeClosesWithoutAnswer) {
  StartServer();
  RawClient client(PublicPort());
  // The literal is split because "e" and "a" are hex digits: written together, "\x80early" would
  // be read as one overlong escape. Request and frame go out in one send, so the frame's bytes can
  // arrive before the handshake is answered.
  client.Send(WithPort(Upgrade(), PublicPort()) + "\x81\x80" "early");
  EXPECT_TRUE(client.ClosedQuietly());
  const auto records = log_->Records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().message, "upgrade error");
}

// The file set does contain index.html, yet the internal port must not serve it, and "/ws/" with
// its trailing slash is not "/ws".
TEST_F(UpgradeTest, InternalPortServesOnlyWs) {
  StartServer();
  for (const char* path : {"/anything", "/", "/index.html", "/ws/"}) {
    SCOPED_TRACE(path);
    const HttpResponse res = Exchange(InternalPort(), "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res.body, "404 page not found\n");
  }
  // The two records are those of the listeners starting.
  EXPECT_EQ(log_->Records().size(), 2U) << "nothing logged for unknown paths";
}

}  // namespace
}  // namespace quorvel::testing
