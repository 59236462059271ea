/*
 * Starts a relay as a child process, waits until both its ports accept, reads its memory and CPU
 * time from /proc while it runs, and at the end kills it and removes its folder. The constructor
 * does the starting and the waiting, so a constructed object is ready for clients. The open-file
 * limit must be raised before a relay starts, because a child takes over the limits its parent has
 * at that moment.
 */
#include "relay_process.hpp"

#include "support/free_port.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quorvel::bench {

bool Listening(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // This is a real connection, closed again at once. Without a valid socket connect fails as well,
  // so that case also gives false.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

uint16_t FreePort() { return testing::FreePort(); }

void RaiseFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // Room for 50,000 idle visitors on each side; only root may raise the
  // hard limit, and the relay inherits it.
  constexpr rlim_t kWanted = 1 << 18;
  // Tries to lift both limits to 262,144. If that is refused, or the hard limit is already that
  // high, the step below lifts the soft limit to the hard one.
  if (limit.rlim_max < kWanted) {
    const rlimit raised{kWanted, kWanted};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
  }
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

RelayProcess::RelayProcess(const std::string& binary, uint16_t port, uint16_t internal_port,
                           const std::vector<std::string>& extra_args, bool visitor_limits,
                           const std::vector<std::string>& env)
    : port_(port), internal_port_(internal_port) {
  char dir[] = "/tmp/quorvel-bench-XXXXXX";
  dir_ = ::mkdtemp(dir);
  // The child runs in its own folder, so the binary's path must not be relative.
  const std::string absolute = std::filesystem::absolute(binary).string();
  std::vector<std::string> args{absolute,        "--host", "127.0.0.1", "--port", std::to_string(port),
                                "--internal-port", std::to_string(internal_port)};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  pid_ = ::fork();
  if (pid_ == 0) {
    if (::chdir(dir_.c_str()) != 0) ::_exit(127);
    // Relative to the folder entered above, so the relay's output lies beside its data and is
    // removed with it.
    const int out = ::open("relay.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    if (!visitor_limits) {
      ::setenv("QUORVEL_MESSAGE_RATE", "1000000000", 1);
      ::setenv("QUORVEL_MESSAGE_BURST", "1000000000", 1);
      ::setenv("QUORVEL_MAX_SESSIONS_PER_CONNECTION", "1000000000", 1);
      ::setenv("QUORVEL_MAX_SESSION_BYTES_PER_DAY", "1000000000000", 1);
    }
    // Applied after the lifted limits and overwriting them, so the caller's setting wins. Only the
    // first '=' splits: A=b=c sets A to b=c.
    for (const std::string& setting : env) {
      const size_t eq = setting.find('=');
      ::setenv(setting.substr(0, eq).c_str(), setting.substr(eq + 1).c_str(), 1);
    }
    std::vector<char*> argv;
    // These pointers lead into the strings of `args`, which must not change before execv; the null
    // pointer after them ends the list.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // A child that could not run the binary shows up here too, as ports that never accept.
  while (!(Listening(port) && Listening(internal_port))) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("relay did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

RelayProcess::~RelayProcess() {
  // Waiting after the kill reaps the child and makes sure that it has ended before its folder
  // goes.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

uint64_t ResidentBytes(const std::string& proc) {
  std::ifstream status("/proc/" + proc + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel reports kB: "VmRSS: 2048 kB" gives 2,097,152 bytes.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

uint64_t RelayProcess::Rss() const { return ResidentBytes(std::to_string(pid_)); }

double ProcessCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.empty()) return 0;
  // The program name in field 2 may itself hold spaces and brackets, so counting starts behind the
  // last ')'. Skipping that and one space lands on field 3.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // Clock ticks to seconds: 250 ticks at 100 per second are 2.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double RelayProcess::CpuSeconds() const { return ProcessCpuSeconds(pid_); }

}  // namespace quorvel::bench
