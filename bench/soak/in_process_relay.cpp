#include "in_process_relay.hpp"

#include <cstdlib>
#include <filesystem>
#include <future>
#include <stdexcept>

#include "server/asset_fs.hpp"

namespace quorvel::bench {

namespace {

class QuietHandler : public LogHandler {
 public:
  bool Enabled(int64_t) const override { return false; }
  Status Handle(const LogRecord&) const override { return std::nullopt; }
  std::shared_ptr<const LogHandler> WithAttrs(std::vector<LogAttr>) const override {
    return std::make_shared<QuietHandler>();
  }
  std::shared_ptr<const LogHandler> WithGroup(std::string) const override { return std::make_shared<QuietHandler>(); }
};

// Resolves once the database thread has finished the work handed to it before.
class Drain : public Database::Task {
 public:
  std::promise<void> done;
  void Run(DbConn&) override {}
  void Finish() override { done.set_value(); }
};

}  // namespace

InProcessRelay::InProcessRelay() {
  char dir[] = "/tmp/quorvel-soak-XXXXXX";
  if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = dir;
  server_.Host = "127.0.0.1";
  server_.InternalWSHost = "127.0.0.1";
  server_.Logger = Logger(std::make_shared<QuietHandler>());
  server_.DbName = dir_ + "/quorvel.db";
  if (Status err = server_.ConnectDB()) throw std::runtime_error(err->Wrap("database").Text());
  runtime_ = std::make_unique<ServerRuntime>(server_, AssetFS::Builtin());
  if (runtime_->Start() != 0) throw std::runtime_error("the listeners did not start");
  thread_ = std::thread([this] { runtime_->Run(); });
}

InProcessRelay::~InProcessRelay() {
  runtime_->Stop();
  thread_.join();
  // Database work still under way hands its result back into the stopped
  // I/O loops, which must still exist then.
  auto drain = std::make_unique<Drain>();
  std::future<void> drained = drain->done.get_future();
  server_.DB->Post(std::move(drain));
  drained.wait();
  // A visitor waiting for room on MsgHandler completes into its stopped loop
  // and goes with it.
  server_.MsgHandler->cancel();
  server_.ClientConns.clear();
  runtime_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace quorvel::bench
