// The start-up sequence, seen from outside: the real binary as a child
// process, its streams, files and exit statuses.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include <unistd.h>

#include "cli/fault_guard.hpp"
#include "core/error.hpp"
#include "log/std_logger.hpp"
#include "server/assets/content_address.hpp"
#include "server/store/db_conn.hpp"
#include "server/store/db_schema.hpp"
#include "support/child_process.hpp"
#include "support/time_prefix.hpp"
#include "support/temp_dir.hpp"

namespace quorvel {
namespace {

using testing::RunChild;
using testing::TempDir;

// Reads in binary so that digests and exact comparisons see the bytes as stored. A missing file
// reads as empty, so use Exists where that difference matters.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Any failure of stat counts as absent, including a folder on the way that is missing.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The child runs with the temporary folder as its working directory, so the relative "out" and the
// default log and database names would all land there, where the test can look for them.
TEST(Startup, ExtractModeTouchesNoLogAndNoDatabase) {
  TempDir dir;
  const auto r = RunChild({QUORVEL_BIN, "-a", "out"}, dir.Path());
  EXPECT_EQ(r.status, 0);
  const std::string target = "out/quorvel_assets";
  std::vector<std::string> files = {"css/style.css", "img/chat.svg", "js/application.js", "js/application.js.map",
                                    "js/quorvel.js", "js/quorvel_widget.js"};
  // The widget page's names for its stylesheet and script, for a CDN.
  for (std::string_view file : kContentAddressedFiles) {
    // These names contain a digest of the file's bytes, so they are worked out from the source
    // tree; a fixed list would go stale with each change to the assets.
    const std::string bytes = Slurp(std::string(QUORVEL_SOURCE_DIR) + "/server/dist/" + std::string(file));
    files.push_back(ContentAddressedName(file, ContentDigest({bytes})));
  }
  // The whole output is compared, so order matters: the content-addressed names are sorted in
  // among the plain ones, not listed after them.
  std::sort(files.begin(), files.end());
  std::string want = "Extracting assets into: " + target + "\n";
  for (const std::string& file : files) {
    want += std::string("EXTRACT: ") + file + " -> " + target + "/" + file + "\n";
    EXPECT_TRUE(Exists(dir / (target + "/" + file))) << file;
  }
  // The three backslashes and the n print one backslash followed by a line break, which is part of
  // the expected text.
  want += "Assets extracted to " + target + "\\\nExiting now\n";
  EXPECT_EQ(r.out, want);
  EXPECT_FALSE(Exists(dir / "quorvel.error.log"));
  EXPECT_FALSE(Exists(dir / "quorvel.db"));
}

// "blocker" is a plain file, so no folder can be made beneath it. The search text begins with a
// line break to make sure the message starts a line of its own.
TEST(Startup, ExtractFailureIsOneLineAndStatusOne) {
  TempDir dir;
  ASSERT_EQ(::system(("touch " + (dir / "blocker")).c_str()), 0);
  const auto r = RunChild({QUORVEL_BIN, "-a", "blocker"}, dir.Path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\ncreating directory for \"blocker/quorvel_assets/"), std::string::npos) << r.out;
}

// The missing stylesheet is just a quick way to end the run after the log has been opened. That
// error goes to the console and not to the log, so the log must hold its earlier entry and nothing
// more.
TEST(Startup, ErrorLogIsAppendedNotTruncated) {
  TempDir dir;
  {
    std::ofstream(dir / "errors.log") << "earlier entry\n";
  }
  const auto r = RunChild({QUORVEL_BIN, "-e", "errors.log", "-c", "missing.css"}, dir.Path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Logging errors to: errors.log\ncannot open custom css file: missing.css\n");
  EXPECT_EQ(Slurp(dir / "errors.log"), "earlier entry\n");
}

// On Linux a folder can be opened for reading and fails at the first read, so checking the open
// alone would let it through. The message is the same as for a missing file.
TEST(Startup, AFolderAsCustomStylesheetCannotBeRead) {
  TempDir dir;
  ASSERT_EQ(::system(("mkdir " + (dir / "theme.css")).c_str()), 0);
  const auto r = RunChild({QUORVEL_BIN, "-c", "theme.css"}, dir.Path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Logging errors to: quorvel.error.log\ncannot open custom css file: theme.css\n");
}

TEST(Startup, NewErrorLogIsCreatedWithMode0644) {
  TempDir dir;
  // A new file's mode depends on the umask, so a shell sets a known one first, whatever the tests
  // run under. With exec the program takes the shell's place and its exit status is the one
  // returned.
  const auto r = RunChild({"/bin/sh", "-c", std::string("umask 022; exec ") + QUORVEL_BIN + " -c nope.css"},
                          dir.Path());
  EXPECT_EQ(r.status, 1);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "quorvel.error.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The comparison covers the entire output: the "Logging errors to" line must not appear when the
// log could not be opened.
TEST(Startup, UnopenableErrorLogIsStatusOne) {
  TempDir dir;
  const auto r = RunChild({QUORVEL_BIN, "-e", "no/such/dir/e.log"}, dir.Path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "cannot open log file: open no/such/dir/e.log: No such file or directory\n");
}

// A listener or the database that cannot start ends the process with
// status 1, its error record on the console.
TEST(Startup, ServerStartFailuresAreStatusOne) {
  TempDir dir;
  // Occupies a real port for the first case. The address leaves the port at zero, so the kernel
  // picks a free one and getsockname tells which. The socket has to stay open until the loop is
  // done, or the relay could bind the port.
  const int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string busy_port = std::to_string(ntohs(addr.sin_port));

  // Port 0 asks the kernel for a free port, which keeps the listener that is not being tested from
  // failing by chance. The database case accepts any error record, since its expected text is just
  // the level.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* record;
  } cases[] = {
      {"public port in use", {"--host", "127.0.0.1", "--port", busy_port, "--internal-port", "0"}, "ERRO web server error"},
      {"port above 65535", {"--port", "70000", "--internal-port", "0"}, "ERRO web server error"},
      {"bare IPv6 host", {"--internal-host", "::1", "--internal-port", "0"}, "ERRO internal ws error"},
      {"database folder missing", {"--db-name", "no/such/dir/q.db"}, "ERRO "},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, as the assertions below are the same for all of them.
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{QUORVEL_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = RunChild(argv, dir.Path());
    EXPECT_EQ(r.status, 1);
    // Matches the start of the record and leaves the details after it open.
    EXPECT_NE(r.out.find(c.record), std::string::npos) << r.out;
  }
  EXPECT_FALSE(Exists(dir / "no")) << "nothing is created for a missing folder";
  ::close(busy);
}

// A database file the relay may read but not write is refused at start:
// otherwise it would answer handshakes and then drop every message.
TEST(Startup, ADatabaseThatCannotBeWrittenIsStatusOne) {
  TempDir dir;
  {
    // The schema is put in place while the file is still writable, so the later refusal is about
    // writing and not about missing tables. The connection goes out of scope before the mode
    // changes.
    auto conn = DbConn::Open("file:" + (dir / "q.db"));
    ASSERT_TRUE(conn.Ok());
    ASSERT_FALSE(MigrateSchema(**conn));
  }
  ASSERT_EQ(::chmod((dir / "q.db").c_str(), 0444), 0);
  std::vector<std::string> argv{QUORVEL_BIN, "--db-name", "q.db", "--port", "0", "--internal-port", "0"};
  // Permissions do not bind root: run the relay as nobody, who may write
  // the folder but not the file.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir.Path().c_str(), 65534, 65534), 0);
    // setpriv drops the user, the group and root's extra groups, then runs the relay in its own
    // place, so the status seen is the relay's.
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  const auto r = RunChild(argv, dir.Path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("ERRO cannot connect database error=database q.db cannot be written: attempt to write a "
                       "readonly database\n"),
            std::string::npos)
      << r.out;
}

// The guard writes the fault and a real stack to the error log, names the log
// on standard output without a line break and ends with status 2.
TEST(FaultGuard, ReportsToTheErrorLogAndExitsTwo) {
  TempDir dir;
  const std::string log_path = dir / "errors.log";
  const std::string out_path = dir / "stdout";
  // The guard ends the process it runs in, so it gets a child of its own, and the parent judges it
  // by the files and the exit status it leaves.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The parent reads these two files once the child has ended. Standard output is redirected at
    // descriptor level, which catches the text whichever way it is written.
    const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out_fd, STDOUT_FILENO);
    std_logger::SetOutput(log_fd);
    try {
      throw Fault("WSWebConn: server/db not initialized");
    } catch (...) {
      // The second argument is just the name shown to the user; the log text itself goes to the
      // descriptor given to SetOutput.
      ReportFaultAndExit(std::current_exception(), "errors.log");
    }
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  // The exit status has a meaning only after a normal exit, so a child killed by a signal must
  // fail here first.
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 2);
  EXPECT_EQ(Slurp(out_path), "fatal error logged to errors.log");

  const std::string log = Slurp(log_path);
  // "YYYY/MM/DD HH:MM:SS panic: ..." then "YYYY/MM/DD HH:MM:SS stack trace:" and frames.
  ASSERT_TRUE(testing::HasTimePrefix(log)) << log;
  EXPECT_TRUE(testing::AfterTimePrefix(log).starts_with("panic: WSWebConn: server/db not initialized\n")) << log;
  const size_t stack = log.find(" stack trace:\n");
  ASSERT_NE(stack, std::string::npos);
  // The search starts at the stack header, so a match in the panic line above it would not count.
  EXPECT_NE(log.find("test_cli", stack), std::string::npos) << log;
}

}  // namespace
}  // namespace quorvel
