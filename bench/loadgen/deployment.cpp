/*
 * Brings up the servers a load run is aimed at and reports their CPU and memory use. Deploy picks
 * a target by name: a lone relay, a relay on PostgreSQL, or three relays sharing PostgreSQL and
 * Redis behind nginx. A target starts its servers in its constructor, which throws if a helper
 * server does not come up. Members are declared in start order, so that the database servers
 * outlive the relays that use them.
 */
#include "deployment.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "relay_process.hpp"
#include "support/pg_server.hpp"
#include "support/redis_server.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::bench {

namespace {

// CPU of every process whose command name is one of `names`: the servers a
// target runs beside its relays (this machine runs no others while it
// measures).
double CpuOfProcessesNamed(const std::vector<std::string>& names) {
  double total = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  while (dirent* entry = ::readdir(proc)) {
    // Entries such as "self" or "meminfo" give 0 and are skipped, leaving the numbered process
    // folders.
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream comm("/proc/" + std::string(entry->d_name) + "/comm");
    std::string name;
    std::getline(comm, name);
    for (const std::string& wanted : names) {
      // A prefix test. A process that ended since readdir leaves name empty and adds nothing. No
      // name in a list may be a prefix of another, or its processes would count twice.
      if (name.rfind(wanted, 0) == 0) total += ProcessCpuSeconds(pid);
    }
  }
  ::closedir(proc);
  return total;
}

// Returns an empty string so that it can initialize a member, and so throw in the middle of an
// initializer list, before the relays that need the server are started.
std::string Require(bool ok, const std::string& problem) {
  if (!ok) throw std::runtime_error(problem);
  return {};
}

class SqliteTarget final : public Deployment {
 public:
  SqliteTarget(const std::string& relay, bool limits) : relay_(relay, FreePort(), FreePort(), {}, limits) {}
  uint16_t Port() const override { return relay_.Port(); }
  uint16_t InternalPort() const override { return relay_.InternalPort(); }
  double CpuSeconds() const override { return relay_.CpuSeconds(); }
  uint64_t Rss() const override { return relay_.Rss(); }

 private:
  RelayProcess relay_;
};

class PostgresTarget final : public Deployment {
 public:
  PostgresTarget(const std::string& relay, bool limits)
      : check_(Require(pg_.Ok(), pg_.Problem())),
        relay_(relay, FreePort(), FreePort(), {}, limits, {"QUORVEL_DATABASE_URL=" + pg_.Url()}) {}
  uint16_t Port() const override { return relay_.Port(); }
  uint16_t InternalPort() const override { return relay_.InternalPort(); }
  double CpuSeconds() const override { return relay_.CpuSeconds(); }
  uint64_t Rss() const override { return relay_.Rss(); }
  double HelperCpuSeconds() const override { return CpuOfProcessesNamed({"postgres"}); }

 private:
  testing::PgServer pg_;
  // Has to stay between pg_ and relay_: members are initialized in declaration order, so a
  // PostgreSQL that failed is reported before its URL is used.
  std::string check_;
  RelayProcess relay_;
};

// nginx in front of the relays' public ports, plain round robin, as a child
// in the foreground with everything it writes in a folder of its own.
class Nginx {
 public:
  Nginx(uint16_t port, const std::vector<uint16_t>& upstreams) {
    std::ofstream conf(dir_.File("nginx.conf"));
    conf << "worker_processes 1;\npid " << dir_.Path() << "/nginx.pid;\nerror_log " << dir_.Path()
         << "/error.log;\nevents { worker_connections 16384; }\nhttp {\n  access_log off;\n"
         << "  client_body_temp_path " << dir_.Path() << "/body;\n  proxy_temp_path " << dir_.Path() << "/proxy;\n"
         << "  fastcgi_temp_path " << dir_.Path() << "/fastcgi;\n  uwsgi_temp_path " << dir_.Path() << "/uwsgi;\n"
         << "  scgi_temp_path " << dir_.Path() << "/scgi;\n  upstream quorvel {\n";
    // max_fails=0 keeps nginx from setting a relay aside after failed connections, so the round
    // robin goes on over all relays.
    for (uint16_t p : upstreams) conf << "    server 127.0.0.1:" << p << " max_fails=0;\n";
    // nginx does not pass Upgrade and Connection on by itself, so without the two headers no
    // WebSocket would open. The one-hour read timeout replaces a default of 60 seconds, which
    // would cut quiet connections.
    conf << "    keepalive 64;\n  }\n  server {\n    listen 127.0.0.1:" << port << " backlog=4096;\n"
         << "    location / {\n      proxy_pass http://quorvel;\n      proxy_http_version 1.1;\n"
         << "      proxy_set_header Upgrade $http_upgrade;\n      proxy_set_header Connection \"upgrade\";\n"
         << "      proxy_set_header Host $http_host;\n      proxy_read_timeout 1h;\n    }\n  }\n}\n";
    conf.close();
    // The file is closed first so that nginx reads all of it. With "daemon off" the child stays
    // the master process, so pid_ is the one the destructor must signal and reap.
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string prefix = dir_.Path() + "/";
      const std::string file = dir_.File("nginx.conf");
      ::execl("/usr/sbin/nginx", "nginx", "-p", prefix.c_str(), "-c", file.c_str(), "-e",
              (dir_.Path() + "/error.log").c_str(), "-g", "daemon off;", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Listening(port)) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("nginx did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Nginx() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would signal and reap the same child a second time.
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

 private:
  testing::TempDir dir_;
  pid_t pid_ = -1;
};

class ClusterTarget final : public Deployment {
 public:
  static constexpr int kRelays = 3;
  // The secret the run's relays sign their messages to each other with.
  static constexpr const char* kClusterKey = "loadgen cluster key, the same on every relay";

  ClusterTarget(const std::string& relay, bool limits)
      : check_(Require(pg_.Ok(), pg_.Problem()) + Require(redis_.Ok(), redis_.Problem())),
        port_(FreePort()) {
    std::vector<uint16_t> ports;
    for (int i = 0; i < kRelays; ++i) {
      relays_.push_back(std::make_unique<RelayProcess>(
          relay, FreePort(), FreePort(), std::vector<std::string>{}, limits,
          std::vector<std::string>{"QUORVEL_DATABASE_URL=" + pg_.Url(), "QUORVEL_REDIS_URL=" + redis_.Url(),
                                   "QUORVEL_CLUSTER_KEY=" + std::string(kClusterKey)}));
      ports.push_back(relays_.back()->Port());
    }
    // Comes last because its configuration needs the port of each relay; being declared last, it
    // is also destroyed first, before the relays it forwards to.
    nginx_ = std::make_unique<Nginx>(port_, ports);
  }
  uint16_t Port() const override { return port_; }
  // A backend joins the first relay alone while nginx spreads visitors over all three, so traffic
  // for visitors on the other two has to cross between relays.
  uint16_t InternalPort() const override { return relays_.front()->InternalPort(); }
  double CpuSeconds() const override {
    double total = 0;
    for (const auto& r : relays_) total += r->CpuSeconds();
    return total;
  }
  uint64_t Rss() const override {
    uint64_t total = 0;
    for (const auto& r : relays_) total += r->Rss();
    return total;
  }
  double HelperCpuSeconds() const override { return CpuOfProcessesNamed({"postgres", "redis-server", "nginx"}); }

 private:
  testing::PgServer pg_;
  testing::RedisServer redis_;
  std::string check_;
  uint16_t port_;
  std::vector<std::unique_ptr<RelayProcess>> relays_;
  std::unique_ptr<Nginx> nginx_;
};

}  // namespace

std::unique_ptr<Deployment> Deploy(const std::string& target, const std::string& relay, bool visitor_limits) {
  if (target == "sqlite") return std::make_unique<SqliteTarget>(relay, visitor_limits);
  if (target == "postgresql") return std::make_unique<PostgresTarget>(relay, visitor_limits);
  if (target == "cluster") return std::make_unique<ClusterTarget>(relay, visitor_limits);
  throw std::runtime_error("unknown target " + target + " (sqlite, postgresql, cluster)");
}

}  // namespace quorvel::bench
