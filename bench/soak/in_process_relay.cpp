/*
 * Runs a relay on its own thread for the object's lifetime, in a temporary folder that is removed
 * once the relay is gone.
 */
#include "in_process_relay.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "server/assets/asset_fs.hpp"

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

}  // namespace

InProcessRelay::InProcessRelay() {
  char dir[] = "/tmp/quorvel-soak-XXXXXX";
  if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
  // mkdtemp has replaced the X's in place.
  dir_ = dir;
  RelayConfig config;
  config.Host = "127.0.0.1";
  config.InternalWSHost = "127.0.0.1";
  config.DbName = dir_ + "/quorvel.db";
  relay_ = std::make_unique<Relay>(config, Logger(std::make_shared<QuietHandler>()), AssetFS::Builtin());
  if (relay_->Start() != 0) throw std::runtime_error("the relay did not start");
  // Started last, so a throw above never destroys a joinable thread, which would terminate the
  // process.
  thread_ = std::thread([this] { relay_->Run(); });
}

InProcessRelay::~InProcessRelay() {
  // Run has to return before join can, and the thread uses relay_ until then, so the relay is
  // freed only afterwards.
  relay_->Stop();
  thread_.join();
  relay_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace quorvel::bench
