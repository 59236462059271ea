// A relay on 127.0.0.1 with ephemeral ports, a database in a temporary
// folder and a small file set, for the tests that drive it over sockets.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <span>
#include <thread>

#include "server/assets/asset_fs.hpp"
#include "server/relay/relay.hpp"
#include "server/store/sqlite_store.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {

// The file set the server tests serve.
inline std::span<const EmbeddedEntry> TestEntries() {
  static const EmbeddedEntry entries[] = {
      {".gitkeep", false, {}},
      {"abc.txt", false, "abc"},
      {"blob.bin", false, std::string_view("\x00\x01\x02\x03", 4)},
      {"css", true, {}},
      {"css/style.css", false, "body { color: red; }\n"},
      {"docs.html", false, "<!DOCTYPE html>\n<title>Docs</title>\n"},
      {"embed_example.html", false, "<!DOCTYPE html>\n<title>Embed</title>\n"},
      {"img", true, {}},
      {"img/chat.svg", false, "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>\n"},
      {"index.html", false,
       "<!DOCTYPE html>\n"
       "<link href=\"/css/style.css\" rel=\"stylesheet\">\n"
       "<link rel=\"stylesheet\" href=\"/css/style.css\">\n"
       "<script src=\"/js/application.js\" type=\"module\"></script>\n"
       "<p>chat</p>\n"},
      {"js", true, {}},
      {"js/application.js", false, "console.log(1);\n"},
      {"js/application.js.map", false, "{\"version\":3,\"sources\":[],\"mappings\":\"\"}\n"},
      {"js/x.js", false, "export const x = 1;\n"},
  };
  return entries;
}

// A relay on 127.0.0.1 with ephemeral ports, serving TestEntries() on two
// I/O threads. Tests set config_ before StartServer.
class ServerFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    if (thread_.joinable()) {
      relay_->Stop();
      thread_.join();
    }
    relay_.reset();
  }

  void StartServer() {
    config_.Host = config_.Host.empty() ? "127.0.0.1" : config_.Host;
    config_.InternalWSHost = config_.InternalWSHost.empty() ? "127.0.0.1" : config_.InternalWSHost;
    config_.DbName = db_dir_ / "quorvel.db";
    config_.Threads = 2;
    relay_ = std::make_unique<Relay>(config_, Logger(log_), AssetFS(TestEntries()));
    ASSERT_EQ(relay_->Start(), 0);
    thread_ = std::thread([this] { relay_->Run(); });
  }

  Switchboard& Board() { return relay_->Board(); }

  // Runs fn on the server's database thread, after the work handed to it
  // before, and waits for it.
  void OnDatabaseThread(std::function<void(DbConn&)> fn) {
    struct Job : Database::Task {
      std::function<void(DbConn&)> fn;
      std::promise<void> done;
      void Run(DbConn& conn) override { fn(conn); }
      void Finish() override { done.set_value(); }
    };
    auto job = std::make_unique<Job>();
    job->fn = std::move(fn);
    std::future<void> done = job->done.get_future();
    static_cast<SqliteStore&>(*Board().StoreOf()).Db().Post(std::move(job));
    done.wait();
  }

  uint16_t PublicPort() const { return relay_->PublicPort(); }
  uint16_t InternalPort() const { return relay_->InternalPort(); }

  // Polls until the condition holds; false after five seconds.
  static bool Eventually(const std::function<bool()>& condition) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5); std::chrono::steady_clock::now() < end;) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
  }

  std::shared_ptr<CaptureHandler> log_ = std::make_shared<CaptureHandler>();
  TempDir db_dir_;
  RelayConfig config_;

 private:
  std::unique_ptr<Relay> relay_;
  std::thread thread_;
};

}  // namespace quorvel::testing
