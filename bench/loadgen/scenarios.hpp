#pragma once

#include <string>
#include <vector>

namespace quorvel::bench {

// One line of the result table.
struct Figure {
  std::string scenario;
  std::string name;
  double value = 0;
  std::string unit;
  double limit = 0;  // 0: no limit applies
  std::string limit_name;
};

struct Options {
  std::string relay;
  std::string target = "sqlite";  // see deployment.hpp
  int idle_visitors = 10000;
  double idle_hold_seconds = 65;  // three ping intervals and a margin
  int idle_backends = 2000;
  double handshake_seconds = 10;
  int handshake_concurrency = 64;
  int chat_visitors = 1000;
  int tail_visitors = 50;
  double tail_seconds = 15;
  int chat_backends = 1;
  double chat_seconds = 30;
  double fixed_rate = 5000;
  double fixed_seconds = 10;
  int history_sessions = 200;
  double history_seconds = 10;
  double fairness_seconds = 32;
  int stream_deltas = 50;
  // Each of the streams scenario's four phases.
  double stream_seconds = 10;
};

std::vector<Figure> RunIdle(const Options& o);
// Backend connections that hold and wait: what each costs the relay.
std::vector<Figure> RunIdleBackends(const Options& o);
std::vector<Figure> RunHandshake(const Options& o);
std::vector<Figure> RunChat(const Options& o);
// A closed loop of a few visitors: the latency's tail when nothing queues.
std::vector<Figure> RunTail(const Options& o);
std::vector<Figure> RunHistory(const Options& o);
// One visitor's round-trip latency alone, then beside a visitor that never
// reads its (large) replies and one that floods.
std::vector<Figure> RunFairness(const Options& o);
// Visitors that each wait for a reply streamed in deltas, beside plain round
// trips on the same relay, with the backend's events off and then on.
std::vector<Figure> RunStreams(const Options& o);

}  // namespace quorvel::bench
