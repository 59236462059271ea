#pragma once

// A Redis server of a test's own: redis-server on a free loopback port, in
// a temporary folder, keeping nothing on disk, run as the unprivileged
// "redis" user (or "nobody") when the tests run as root. It daemonizes, so
// the object keeps its pid from the pid file; Stop and Kill return once the
// port refuses connections, so that Start can bring it back on the same
// port. Stopped with the object.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/free_port.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {

class RedisServer {
 public:
  // `extra` goes to redis-server's command line as it is, e.g.
  // {"--requirepass", "secret"}.
  explicit RedisServer(std::vector<std::string> extra = {}) : port_(FreePort()), extra_(std::move(extra)) {
    if (!OnPath("redis-server")) {
      problem_ = "redis-server is not installed (tools/setup.sh --test installs it)";
      return;
    }
    if (::geteuid() == 0) {
      const passwd* user = ::getpwnam("redis");
      if (user == nullptr) user = ::getpwnam("nobody");
      if (user == nullptr) {
        problem_ = "no unprivileged user to run redis-server as";
        return;
      }
      user_ = user->pw_name;
      if (::chown(dir_.Path().c_str(), user->pw_uid, user->pw_gid) != 0) {
        problem_ = "cannot hand the folder to " + user_;
        return;
      }
    }
    if (std::string failed = Start(); !failed.empty()) problem_ = failed;
  }

  ~RedisServer() { Stop(); }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  bool Ok() const { return problem_.empty(); }
  const std::string& Problem() const { return problem_; }
  uint16_t Port() const { return port_; }
  std::string Url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

  // Starts the server (again); an empty text once it answers.
  std::string Start() {
    std::vector<std::string> argv{"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1",
                                  "--save", "", "--appendonly", "no", "--dir", dir_.Path(),
                                  "--daemonize", "yes", "--pidfile", dir_ / "redis.pid",
                                  "--logfile", dir_ / "redis.log"};
    argv.insert(argv.end(), extra_.begin(), extra_.end());
    if (!user_.empty()) argv.insert(argv.begin(), {"runuser", "-u", user_, "--"});
    const ChildResult started = RunChild(argv, dir_.Path());
    if (started.status != 0) return "redis-server failed: " + started.out + started.err + Log();
    if (!WaitFor([&] { return Answers(); })) return "redis-server does not answer on port " + std::to_string(port_) + Log();
    std::ifstream pid_file(dir_ / "redis.pid");
    if (!(pid_file >> pid_)) return "redis-server wrote no pid file" + Log();
    return "";
  }

  // Shuts down as asked to (SIGTERM); returns once the port is closed.
  void Stop() { Signal(SIGTERM); }
  // Ends at once, as a crash would.
  void Kill() { Signal(SIGKILL); }
  // Freezes and thaws the server: connections stay open, nothing answers.
  void Pause() { ::kill(pid_, SIGSTOP); }
  void Resume() { ::kill(pid_, SIGCONT); }

 private:
  void Signal(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);  // a paused server would not see SIGTERM
    ::kill(pid_, signal);
    pid_ = 0;
    WaitFor([&] { return !Accepts(); });
  }

  static bool WaitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // A socket connected to the server's port, or -1.
  int Connect() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  bool Accepts() const {
    const int fd = Connect();
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }

  // Any reply to PING will do: with a password it is an error.
  bool Answers() const {
    const int fd = Connect();
    if (fd < 0) return false;
    char reply[64];
    const bool answered = ::write(fd, "PING\r\n", 6) == 6 && ::read(fd, reply, sizeof reply) > 0;
    ::close(fd);
    return answered;
  }

  std::string Log() const {
    std::ifstream log(dir_ / "redis.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    return text.empty() ? "" : "\n" + text;
  }

  TempDir dir_;
  uint16_t port_;
  std::vector<std::string> extra_;
  std::string user_;
  std::string problem_;
  pid_t pid_ = 0;
};

}  // namespace quorvel::testing
