#include "server/web_server.hpp"

#include <algorithm>
#include <thread>

#include "server/asset_fs.hpp"
#include "server/server_runtime.hpp"

namespace quorvel {

int WebServer::Open() {
  if (Status err = ConnectDB()) {
    Logger.Error("cannot connect database", "error", *err);
    return 1;
  }
  ServerRuntime runtime(*this, AssetFS::Builtin());
  if (const int status = runtime.Start(); status != 0) return status;
  // One I/O thread per core; this thread is one of them.
  return runtime.Run(std::max(1U, std::thread::hardware_concurrency()));
}

}  // namespace quorvel
