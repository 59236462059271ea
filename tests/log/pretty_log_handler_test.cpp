/*
 * Checks the text lines that PrettyLogHandler writes: a local time stamp, a level column, the
 * message and then key=value pairs. Entries go through a handler into a CaptureWriter, either as a
 * hand-made LogRecord with a fixed time or through a Logger, where the stamp varies and Body()
 * cuts it off. ZoneGuard pins the time zone for the tests that set one. It changes the environment
 * of the whole process, so these tests must not run in parallel threads.
 */
#include "log/pretty_log_handler.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace quorvel {
namespace {

using namespace std::chrono;

// Keeps every write apart, so a test can see one write per entry.
class CaptureWriter : public Writer {
 public:
  // The bytes are copied into a string of their own, as the view need not stay valid after the
  // call.
  Status Write(std::string_view bytes) override {
    writes.emplace_back(bytes);
    return std::nullopt;
  }
  std::vector<std::string> writes;
};

class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    // The old value is copied before setenv, which may invalidate the pointer that getenv
    // returned.
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    // A variable that was unset is removed again, since an empty TZ is not the same as none.
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// 2025-03-01 08:30:00 UTC plus the given fraction of a second in microseconds.
system_clock::time_point At(int64_t micros) {
  return system_clock::time_point(seconds(1740817800)) + microseconds(micros);
}

// An entry without its time stamp (the logger stamps records with "now").
std::string Body(const std::string& entry) { return entry.substr(entry.find(' ') + 1); }

// The handler gets a pointer to the writer, so w must outlive the handler and the loggers built on
// it.
std::shared_ptr<const LogHandler> MakeHandler(CaptureWriter& w, int64_t level = kLevelDebug) {
  return std::make_shared<PrettyLogHandler>(&w, std::make_shared<LevelVar>(level), false,
                                            &AppendMillisTimestamp);
}

TEST(PrettyLogHandler, TimeStampInFixedZones) {
  struct Case {
    // POSIX offsets count westwards, opposite to the printed sign: XYZ+5:30 turns 08:30 UTC into
    // 03:00 with the suffix -05:30. A zero offset prints as Z.
    const char* tz;
    int64_t micros;
    const char* want;
  } cases[] = {
      {"UTC0", 42000, "2025-03-01T08:30:00.042Z"},
      {"UTC0", 42900, "2025-03-01T08:30:00.042Z"},  // truncated, not rounded
      {"XYZ-1", 42000, "2025-03-01T09:30:00.042+01:00"},
      {"XYZ+5:30", 999999, "2025-03-01T03:00:00.999-05:30"},
      {"XYZ-14", 0, "2025-03-01T22:30:00.000+14:00"},
  };
  for (const Case& c : cases) {
    ZoneGuard zone(c.tz);
    std::string out;
    AppendMillisTimestamp(out, At(c.micros));
    EXPECT_EQ(out, c.want) << c.tz;
  }
}

TEST(PrettyLogHandler, LevelColumnIsFourLetters) {
  struct Case {
    // Levels between the named ones take the name below them: 2 is still INFO, 7 still WARN, and
    // -1 falls to DEBU. Levels past either end keep the outermost name.
    int64_t level;
    const char* column;
  } cases[] = {{-8, "DEBU"}, {-4, "DEBU"}, {-1, "DEBU"}, {0, "INFO"}, {2, "INFO"},
               {4, "WARN"},  {7, "WARN"},  {8, "ERRO"},  {12, "ERRO"}};
  ZoneGuard zone("UTC0");
  for (const Case& c : cases) {
    CaptureWriter w;
    // The minimum of -100 lets even level -8 through, so the column is tested apart from the
    // filter.
    MakeHandler(w, -100)->Handle(LogRecord{At(0), c.level, "m", {}});
    ASSERT_EQ(w.writes.size(), 1u);
    EXPECT_EQ(w.writes[0], std::string("2025-03-01T08:30:00.000Z ") + c.column + " m\n") << c.level;
  }
}

TEST(PrettyLogHandler, AttributesInBindingOrderUnquoted) {
  ZoneGuard zone("UTC0");
  CaptureWriter w;
  Logger base(MakeHandler(w));
  // Bound attributes come first, in the order of the With calls, and the group leaves no prefix on
  // remote_addr.
  const Logger derived = base.With("websocket", "web").WithGroup("ignored").With("remote_addr", "1.2.3.4:5");
  derived.Info("hello world", "n", -3, "u", uint64_t{18446744073709551615u}, "f", 0.1, "b", true,
               "empty", "", "error", Error("bad \"thing\""), "text", "two words");
  ASSERT_EQ(w.writes.size(), 1u);
  EXPECT_EQ(Body(w.writes[0]),
            "INFO hello world websocket=web remote_addr=1.2.3.4:5 n=-3 "
            "u=18446744073709551615 f=0.1 b=true empty= error=bad \"thing\" text=two words\n");
}

TEST(PrettyLogHandler, DerivedHandlersLeaveTheirParentUnchanged) {
  ZoneGuard zone("UTC0");
  CaptureWriter w;
  const Logger base(MakeHandler(w));
  const Logger a = base.With("k", 1);
  // A repeated key is appended rather than replaced, so this entry shows k=1 and k=2, while a
  // keeps just its own k=1.
  a.With("k", 2).Error("x");
  a.Error("y");
  base.Error("z");
  ASSERT_EQ(w.writes.size(), 3u);
  EXPECT_EQ(Body(w.writes[0]), "ERRO x k=1 k=2\n");
  EXPECT_EQ(Body(w.writes[1]), "ERRO y k=1\n");
  EXPECT_EQ(Body(w.writes[2]), "ERRO z\n");
}

TEST(PrettyLogHandler, RecordsBelowTheMinimumAreNotWritten) {
  CaptureWriter w;
  const Logger logger(MakeHandler(w, kLevelWarn));
  logger.Info("internal websocket listening started", "host", "127.0.0.1", "port", 8081);
  EXPECT_TRUE(w.writes.empty());
  EXPECT_FALSE(logger.Enabled(kLevelInfo));
  // The minimum is inclusive: a logger set to warn still writes warnings.
  EXPECT_TRUE(logger.Enabled(kLevelWarn));
  logger.Error("web server error", "error", "boom");
  EXPECT_EQ(w.writes.size(), 1u);
}

// The message trace of an incoming visitor message spreads over four lines,
// with the line breaks and tabs carried in the message and the keys.
TEST(PrettyLogHandler, MultiLineMessageTrace) {
  ZoneGuard zone("UTC0");
  CaptureWriter w;
  const Logger conn = Logger(MakeHandler(w))
                          .With("websocket", "web", "remote_addr", "127.0.0.1:4000", "session_id",
                                "0f8fad5b-d9cb-469f-a165-70867728950e");
  // A space goes before each attribute even when its key starts with a line break. The second line
  // therefore begins with a space, and the lines before a tabbed key end with one.
  conn.Info("INCOMING MESSAGE\n", "\n\tmessage (encrypted)", "AAAA", "\n\tmessage (decrypted)", "hi",
            "metadata", "m");
  ASSERT_EQ(w.writes.size(), 1u);
  EXPECT_EQ(Body(w.writes[0]),
            "INFO INCOMING MESSAGE\n"
            " websocket=web remote_addr=127.0.0.1:4000 session_id=0f8fad5b-d9cb-469f-a165-70867728950e \n"
            "\tmessage (encrypted)=AAAA \n"
            "\tmessage (decrypted)=hi metadata=m\n");
}

}  // namespace
}  // namespace quorvel
