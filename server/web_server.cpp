#include "server/web_server.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/system_executor.hpp>

#include "server/asset_fs.hpp"
#include "server/server_runtime.hpp"

namespace quorvel {

// The queue's executor only runs completions of operations that bring none of
// their own; every coroutine brings its own, so the process-wide system
// executor serves and outlives every I/O context.
WebServer::WebServer()
    : MsgHandler(std::make_unique<MessageChannel>(boost::asio::system_executor(), kMsgHandlerRoom)) {
  Upgrader.PublicReadLimit = kMaxVisitorMessage;
}

Status WebServer::ConnectDB() {
  Result<std::shared_ptr<Database>> db = Database::Connect(DbName);
  if (!db) return db.Err();
  DB = std::move(*db);
  return std::nullopt;
}

int WebServer::Open() {
  if (Status err = ConnectDB()) {
    Logger.Error("cannot connect database", "error", *err);
    return 1;
  }
  ServerRuntime runtime(*this, AssetFS::Builtin());
  if (const int status = runtime.Start(); status != 0) return status;
  // One I/O thread per core; this thread is one of them.
  return runtime.Run();
}

}  // namespace quorvel
