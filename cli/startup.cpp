#include "cli/startup.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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
// memory after the peers have gone.
void ReturnLargeBuffers() { ::mallopt(M_MMAP_THRESHOLD, 256 * 1024); }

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

    // Every connection takes a descriptor: use all the system allows.
    RaiseOpenFileLimit();

    // Serves until a listener or the database fails.
    Relay relay(std::move(config), std::move(logger), assets);
    if (const int status = relay.Start(); status != 0) return status;
    return relay.Run();
  } catch (...) {
    ReportFaultAndExit(std::current_exception(), flags.ErrorLog);
  }
}

}  // namespace quorvel
