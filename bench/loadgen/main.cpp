// Load generator: plays visitors on the public port and echo backends on the
// internal port of a relay it starts itself on 127.0.0.1, and prints what
// the relay achieves next to what the machine allows.
//
//   build/bench/loadgen [--relay build/quorvel] [--target T] [--quick] [--visitors N] [--backends M]
//                      [--seconds S] [--idle-visitors N] [--idle-hold S] [scenario ...]
//   scenarios: idle handshake chat tail history fairness (default: all),
//     idle-backends (--idle-backends N), streams (--visitors N, each waiting for
//     50-delta streamed replies, beside round trips, the backend's events off and on), and
//     stores: handshake, chat and history on each target side by side
//   targets: sqlite (default), postgresql, cluster (see deployment.hpp)
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <thread>

#include "limits.hpp"
#include "relay_process.hpp"
#include "scenarios.hpp"

using namespace quorvel::bench;

int main(int argc, char** argv) {
  Options o;
  o.relay = "build/quorvel";
  std::set<std::string> scenarios;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--relay" && i + 1 < argc) {
      o.relay = argv[++i];
    } else if (arg == "--target" && i + 1 < argc) {
      o.target = argv[++i];
    } else if (arg == "--visitors" && i + 1 < argc) {
      o.chat_visitors = std::stoi(argv[++i]);
    } else if (arg == "--backends" && i + 1 < argc) {
      o.chat_backends = std::stoi(argv[++i]);
    } else if (arg == "--idle-visitors" && i + 1 < argc) {
      o.idle_visitors = std::stoi(argv[++i]);
    } else if (arg == "--idle-backends" && i + 1 < argc) {
      o.idle_backends = std::stoi(argv[++i]);
    } else if (arg == "--idle-hold" && i + 1 < argc) {
      o.idle_hold_seconds = std::stod(argv[++i]);
    } else if (arg == "--seconds" && i + 1 < argc) {
      o.chat_seconds = std::stod(argv[++i]);
    } else if (arg == "--quick") {
      // A short smoke run of every scenario.
      o.idle_visitors = 500;
      o.idle_hold_seconds = 2;
      o.idle_backends = 200;
      o.handshake_seconds = 2;
      o.chat_visitors = 100;
      o.chat_seconds = 3;
      o.tail_seconds = 3;
      o.fixed_seconds = 3;
      o.fixed_rate = 1000;
      o.history_sessions = 20;
      o.history_seconds = 2;
      o.fairness_seconds = 4;
      o.stream_seconds = 3;
    } else {
      scenarios.insert(arg);
    }
  }
  if (scenarios.empty()) scenarios = {"idle", "handshake", "chat", "tail", "history", "fairness"};
  RaiseFileLimit();

  std::vector<Figure> figures;
  const auto run = [&](const char* name, auto fn) {
    if (!scenarios.count(name)) return;
    std::printf("running %s...\n", name);
    std::fflush(stdout);
    for (auto& f : fn(o)) figures.push_back(f);
  };
  run("idle", RunIdle);
  run("idle-backends", RunIdleBackends);
  run("handshake", RunHandshake);
  run("chat", RunChat);
  run("tail", RunTail);
  run("history", RunHistory);
  run("fairness", RunFairness);
  run("streams", RunStreams);
  const bool stores = scenarios.count("stores") > 0;
  if (stores) {
    for (const std::string target : {"sqlite", "postgresql", "cluster"}) {
      Options each = o;
      each.target = target;
      each.fixed_seconds = 0;
      for (auto fn : {RunHandshake, RunChat, RunHistory}) {
        std::printf("running stores: %s...\n", target.c_str());
        std::fflush(stdout);
        for (Figure f : fn(each)) {
          f.scenario += " [" + target + "]";
          if (target != "sqlite" && f.limit_name == "bare WebSocket echo") f.limit_name = "PostgreSQL alone";
          figures.push_back(f);
        }
      }
    }
  }

  std::printf("measuring limits...\n");
  std::fflush(stdout);
  const double ecdh = KeygenEcdhPerSecond(2);
  const double sqlite = SqliteRoundTripCommitsPerSecond(3);
  const double echo = BareWebSocketEchoPerSecond(o.chat_visitors, 5);
  const bool on_postgresql = stores || o.target != "sqlite";
  const double pg = on_postgresql ? PgRoundTripsPerSecond(3, 4) : 0;
  const double publishes = on_postgresql ? RedisPublishesPerSecond(3) : 0;
  for (Figure& f : figures) {
    if (f.limit_name == "keygen+ECDH") f.limit = ecdh;
    if (f.limit_name == "bare WebSocket echo" && o.target != "sqlite") f.limit_name = "PostgreSQL alone";
    if (f.limit_name == "bare WebSocket echo") f.limit = echo;
    if (f.limit_name == "PostgreSQL alone") f.limit = pg;
  }
  figures.push_back({"limits", "SQLite round-trip commit pairs per second (alone)", sqlite, "/s", 0, ""});
  figures.push_back({"limits", "keygen+ECDH per second (one thread)", ecdh, "/s", 0, ""});
  figures.push_back({"limits", "bare WebSocket echo round trips per second", echo, "/s", 0, ""});
  if (on_postgresql) {
    figures.push_back({"limits", "PostgreSQL round trips' statements per second (alone, 4 connections)", pg, "/s", 0,
                       ""});
    figures.push_back({"limits", "Redis PUBLISH per second (alone, pipelined)", publishes, "/s", 0, ""});
  }

  char date[64];
  const std::time_t now = std::time(nullptr);
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  std::printf("\n%s, %u cores, relay %s, target %s\n\n", date, std::thread::hardware_concurrency(), o.relay.c_str(),
              stores ? "each" : o.target.c_str());
  std::printf("| scenario | figure | value | limit | ratio |\n|---|---|---|---|---|\n");
  for (const Figure& f : figures) {
    std::printf("| %s | %s | %.1f %s |", f.scenario.c_str(), f.name.c_str(), f.value, f.unit.c_str());
    if (f.limit > 0) {
      std::printf(" %.1f /s (%s) | %.0f %% |\n", f.limit, f.limit_name.c_str(), 100 * f.value / f.limit);
    } else {
      std::printf("  |  |\n");
    }
  }
  return 0;
}
