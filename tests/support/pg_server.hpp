#pragma once

// A PostgreSQL server of a test's own: a cluster made by initdb in a
// temporary folder and started by pg_ctl on a free loopback port, run as the
// unprivileged "postgres" user when the tests run as root (initdb refuses
// root). Stopped at once and removed with the object.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/free_port.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {

class PgServer {
 public:
  static constexpr const char* kBin = "/usr/lib/postgresql/15/bin/";

  PgServer() : port_(FreePort()) {
    if (!std::filesystem::exists(std::string(kBin) + "initdb")) {
      problem_ = "PostgreSQL 15 is not installed (tools/setup.sh --test installs it)";
      return;
    }
    if (::geteuid() == 0) {
      const passwd* user = ::getpwnam("postgres");
      if (user == nullptr) {
        problem_ = "no postgres user to run the server as";
        return;
      }
      std::filesystem::permissions(dir_.Path(), std::filesystem::perms::owner_all);
      if (::chown(dir_.Path().c_str(), user->pw_uid, user->pw_gid) != 0) {
        problem_ = "cannot hand the folder to postgres";
        return;
      }
    }
    const ChildResult made =
        Run({"initdb", "-D", Data(), "-U", "postgres", "-A", "trust", "--no-sync", "-E", "UTF8", "--locale=C"});
    if (made.status != 0) {
      problem_ = "initdb failed: " + made.err;
      return;
    }
    if (std::string failed = Start(); !failed.empty()) problem_ = failed;
  }

  ~PgServer() { Stop(); }
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  bool Ok() const { return problem_.empty(); }
  const std::string& Problem() const { return problem_; }
  uint16_t Port() const { return port_; }
  std::string Url(const std::string& database = "postgres") const {
    return "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/" + database + "?connect_timeout=5";
  }

  // Starts the server (again); an empty text when it runs.
  std::string Start() {
    const std::string options = "-p " + std::to_string(port_) + " -k " + dir_.Path() +
                                " -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=200";
    const ChildResult started =
        Run({"pg_ctl", "-D", Data(), "-o", options, "-l", dir_.Path() + "/server.log", "-w", "-t", "60", "start"});
    if (started.status != 0) return "pg_ctl start failed: " + started.out + started.err;
    running_ = true;
    return "";
  }

  // Stops the server at once, as a crash would (its log replays at start).
  void Stop() {
    if (!running_) return;
    Run({"pg_ctl", "-D", Data(), "-m", "immediate", "-w", "stop"});
    running_ = false;
  }

 private:
  std::string Data() const { return dir_.Path() + "/data"; }

  ChildResult Run(std::vector<std::string> argv) const {
    argv[0] = kBin + argv[0];
    if (::geteuid() == 0) argv.insert(argv.begin(), {"runuser", "-u", "postgres", "--"});
    return RunChild(argv, dir_.Path());
  }

  TempDir dir_;
  uint16_t port_;
  std::string problem_;
  bool running_ = false;
};

}  // namespace quorvel::testing
