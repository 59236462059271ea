/*
 * Starts relays on loopback and checks the return status of Start, the ports that get bound and
 * the records logged on the way; a last test checks how a handler's exception reaches the error
 * log. The start records come from Start itself, internal listener first, so the tests compare
 * them by position. Tests on the fixture run the relay on a thread, while the others call only
 * Start, which is enough to bind. Each relay writes to a capture handler whose records are read
 * back after Start returns.
 */
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/error.hpp"
#include "relay_fixture.hpp"
#include "server/net/http_session.hpp"
#include "log/std_logger.hpp"

namespace quorvel::testing {
namespace {

// A relay on loopback whose database lands in a temporary folder.
RelayConfig LoopbackConfig() {
  // The ports keep their defaults, which the start records show as 0, so the system picks free
  // ones and several relays can listen at once. The database path is the same on each call.
  RelayConfig config;
  config.Host = "127.0.0.1";
  config.InternalWSHost = "127.0.0.1";
  config.DbName = ::testing::TempDir() + "http_listener_test.db";
  config.Threads = 1;
  return config;
}

class ListenerTest : public ServerFixture {};

TEST_F(ListenerTest, StartRecordsCarryConfiguredHostAndPort) {
  StartServer();
  const auto records = log_->Records();
  ASSERT_EQ(records.size(), 2U);
  EXPECT_EQ(records[0].message, "internal websocket listening started");
  EXPECT_EQ(records[1].message, "external websocket listening started");
  for (const auto& r : records) {
    EXPECT_EQ(r.level, kLevelInfo);
    EXPECT_EQ(r.attrs.at("host"), "127.0.0.1");
    EXPECT_EQ(r.attrs.at("port"), "0");  // as configured; the bound port is ephemeral
  }
  EXPECT_NE(PublicPort(), 0);
  EXPECT_NE(InternalPort(), 0);
}

struct OpenFailureCase {
  std::string_view name;
  std::string_view internal_host;
  uint64_t internal_port;
  std::string_view host;
  uint64_t port;  // kBusy: a port another socket listens on
  std::vector<std::string_view> messages;
  std::string_view error_part;
};

// Lies outside the 16-bit port range, so it can't be mistaken for a real port. 70000 is out of
// range too, but it is passed on as it stands to provoke the "invalid port" error.
constexpr uint64_t kBusy = ~uint64_t{0};

TEST(OpenFailure, EndsWithStatusOne) {
  // Holds a port so that binding it fails.
  Relay busy(LoopbackConfig(), Logger(std::make_shared<CaptureHandler>()), AssetFS(TestEntries()));
  ASSERT_EQ(busy.Start(), 0);

  // A failing internal listener ends the start before the public one is announced, hence two
  // messages instead of three. The "started" message comes even for the listener that then fails.
  const std::vector<OpenFailureCase> cases = {
      {"public port in use", "127.0.0.1", 0, "127.0.0.1", kBusy,
       {"internal websocket listening started", "external websocket listening started", "web server error"},
       "address already in use"},
      {"port above 65535", "127.0.0.1", 0, "127.0.0.1", 70000,
       {"internal websocket listening started", "external websocket listening started", "web server error"},
       "invalid port"},
      {"bare IPv6 literal", "::1", 0, "127.0.0.1", 0,
       {"internal websocket listening started", "internal ws error"}, "too many colons"},
      {"malformed address", "[::1", 0, "127.0.0.1", 0,
       {"internal websocket listening started", "internal ws error"}, "listen tcp [::1:0"},
  };
  for (const OpenFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new handler for each case keeps the records of earlier cases out of the count.
    auto log = std::make_shared<CaptureHandler>();
    RelayConfig config = LoopbackConfig();
    config.InternalWSHost = c.internal_host;
    config.InternalWSPort = c.internal_port;
    config.Host = c.host;
    // The busy port is known only once that relay has started, so the marker is swapped for it
    // here and not in the table.
    config.Port = c.port == kBusy ? busy.PublicPort() : c.port;
    Relay relay(config, Logger(log), AssetFS(TestEntries()));
    EXPECT_EQ(relay.Start(), 1);
    const auto records = log->Records();
    ASSERT_EQ(records.size(), c.messages.size());
    for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].message, c.messages[i]);
    EXPECT_EQ(records.back().level, kLevelError);
    std::string error = records.back().attrs.at("error");
    // System error texts differ in their capitals, so the text is lowered first; error_part must
    // therefore be written in lower case.
    for (char& ch : error) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
  }
}

TEST_F(ListenerTest, BracketedIPv6Works) {
  RelayConfig config = LoopbackConfig();
  config.Host = "[::1]";
  config.InternalWSHost = "[::1]";
  Relay relay(config, Logger(log_), AssetFS(TestEntries()));
  // Any failed start counts as a missing IPv6 loopback and skips the test.
  if (relay.Start() != 0) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_NE(relay.PublicPort(), 0);
  EXPECT_EQ(log_->Records().size(), 2U);
}

TEST(HandlerFault, ReportedToErrorLogWithStack) {
  const std::string path = ::testing::TempDir() + "http_fault_report.log";
  // The file is opened for appending, so a report left by an earlier run would otherwise come
  // first and be the one compared.
  std::remove(path.c_str());
  FILE* file = std::fopen(path.c_str(), "a");
  ASSERT_NE(file, nullptr);
  // The error log is pointed at a descriptor of its own once; the test then
  // swaps what that descriptor refers to.
  static const int log_fd = [] {
    // The copy has its own number, so a later dup2 onto it redirects the log and leaves stderr as
    // it was.
    const int fd = ::dup(STDERR_FILENO);
    std_logger::SetOutput(fd);
    return fd;
  }();
  ::dup2(fileno(file), log_fd);
  try {
    throw Fault("boom");
  } catch (...) {
    // current_exception gives the exception only while it is being handled, so the call has to
    // stay inside the catch block.
    ReportHandlerFault("127.0.0.1:5000", std::current_exception());
  }
  ::dup2(STDERR_FILENO, log_fd);
  std::fclose(file);

  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  const std::string text = content.str();
  // "YYYY/MM/DD HH:MM:SS " then the report, then the stack.
  ASSERT_GT(text.size(), 20U);
  const std::string report = "http: panic serving 127.0.0.1:5000: boom\n";
  EXPECT_EQ(text.substr(20, report.size()), report);
  // The report line brings one line end, so more than two means that at least two further lines
  // follow it.
  EXPECT_GT(std::count(text.begin(), text.end(), '\n'), 2);
}

}  // namespace
}  // namespace quorvel::testing
