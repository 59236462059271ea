#include "cli/startup.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <boost/asio/signal_set.hpp>

#include "cli/cli_flags.hpp"
#include "cli/env_settings.hpp"
#include "cli/error_log.hpp"
#include "cli/extract_assets.hpp"
#include "cli/fault_guard.hpp"
#include "log/console.hpp"
#include "log/pretty_log_handler.hpp"
#include "server/assets/asset_fs.hpp"
#include "server/relay/relay.hpp"

namespace quorvel {

namespace {

// Buffers of a large message (a history of long texts, a long reply) are
// mapped on their own and given back to the system when freed. By default
// the C library raises that threshold after the first such free and keeps
// later ones in its heap, where a burst of large messages stays as resident
// memory after the peers have gone. Setting it fixes the heaps' trim
// threshold at 128 KiB, which would hand back and fault in again the
// buffers of every message of some tens of KiB, each time interrupting the
// other cores to flush their address caches; a few MiB of free heap are
// kept instead.
void ReturnLargeBuffers() {
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
}

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Plain reads, so that every failure counts: a stream opens a folder
// without complaint and then reads nothing from it.
bool ReadWholeFile(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string data;
  char chunk[16384];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    data.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  if (n < 0) return false;
  out = std::move(data);
  return true;
}

// SIGTERM and SIGINT end the relay in order, a second one cuts it short;
// SIGHUP reopens the error log (for log rotation). Handled on the relay's
// own loop, for as long as this lives.
class Signals {
 public:
  Signals(Relay& relay, ErrorLogFile& error_log)
      : relay_(relay), error_log_(error_log), set_(relay.Executor(), SIGTERM, SIGINT, SIGHUP) {
    Wait();
  }

 private:
  void Wait() {
    set_.async_wait([this](const boost::system::error_code& ec, int signal) {
      if (ec) return;
      if (signal == SIGHUP) {
        if (Status err = error_log_.Reopen()) {
          relay_.Board().Logger().Error("error log not reopened", "error", *err);
        } else {
          relay_.Board().Logger().Warn("error log reopened", "path", error_log_.Path());
        }
      } else if (!ending_) {
        ending_ = true;
        relay_.Shutdown();
      } else {
        relay_.Cut();
      }
      Wait();
    });
  }

  Relay& relay_;
  ErrorLogFile& error_log_;
  boost::asio::signal_set set_;
  bool ending_ = false;
};

}  // namespace

int RunRelay(std::span<const char* const> args) {
  const CliFlags flags = ParseFlags(args);
  const AssetFS& assets = AssetFS::Builtin();

  if (!flags.ExtractAssets.empty()) {
    if (auto err = ExtractAssets(assets, flags.ExtractAssets)) {
      PrintLine(err->Text());
      return 1;
    }
    PrintLine("Assets extracted to " + ExtractTarget(flags.ExtractAssets) + "\\");
    PrintLine("Exiting now");
    return 0;
  }

  Result<ErrorLogFile> error_log = SetupLogging(flags.ErrorLog);
  if (!error_log) {
    PrintLine("cannot open log file: " + error_log.Err().Text());
    return 1;
  }

  // From here a fault on this thread is reported to the error log; the log
  // file closes after the guard has had its say.
  try {
    RelayConfig config;
    config.Host = flags.Host;
    config.Port = flags.Port;
    config.InternalWSHost = flags.InternalHost;
    config.InternalWSPort = flags.InternalPort;
    config.DbName = flags.DbName;
    config.AssetsUrl = flags.AssetsUrl;
    Logger logger = NewConsoleLogger(flags.LogLevel);

    if (!flags.CustomCSS.empty() && !ReadWholeFile(flags.CustomCSS, config.CustomCSS)) {
      PrintLine("cannot open custom css file: " + flags.CustomCSS);
      return 1;
    }
    if (Status err = ApplyEnvSettings(config, [](const char* name) { return std::getenv(name); })) {
      PrintLine(err->Text());
      return 1;
    }
    ReturnLargeBuffers();
    // A peer that goes away mid-write is an error value, never a signal.
    ::signal(SIGPIPE, SIG_IGN);

    // Every connection takes a descriptor: use all the system allows.
    RaiseOpenFileLimit();

    Relay relay(std::move(config), std::move(logger), assets);
    if (const int status = relay.Start(); status != 0) return status;
    Signals signals(relay, *error_log);
    // Serves until a listener or the database fails, or a signal ends it.
    return relay.Run();
  } catch (...) {
    ReportFaultAndExit(std::current_exception(), flags.ErrorLog);
  }
}

}  // namespace quorvel
