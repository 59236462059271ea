#pragma once

#include <cstdint>

#include "log/metric.hpp"
#include "server/net/traffic.hpp"

namespace quorvel {

// What the relay counts for an operator's scrape (GET /metrics on the
// internal listener). Updated on the hot path without locks.
struct RelayMetrics {
  Counter SessionsCreated;
  Counter SessionsResumed;
  Counter HandshakeFailures;
  // Visitor messages stored, replies stored (live or for later).
  Counter MessagesIn;
  Counter MessagesOut;
  // Visitor messages stored and not yet written to a backend.
  Gauge Waiting;
  Counter ParseErrorsVisitor;
  Counter ParseErrorsBackend;
  // Backend replies refused: for a session that does not exist, or not
  // stored.
  Counter SendErrorsUnknownSession;
  Counter SendErrorsStore;
  // Visitors closed for a limit, and for not reading their replies.
  Counter VisitorsOverLimit;
  Counter VisitorsNotKeepingUp;
  // Pieces of streamed replies taken, streams their backend never ended,
  // and events a backend did not read in time.
  Counter StreamPieces;
  Counter StreamsTimedOut;
  Counter EventsDropped;
  // Console sign-ins: taken, refused for a wrong name or password, and
  // refused unchecked while throttled.
  Counter ConsoleSignInsOk;
  Counter ConsoleSignInsRefused;
  Counter ConsoleSignInsThrottled;
  Counter SendErrorsHeld;
  Counter ConsoleTakeOvers;
  Counter ConsoleHandBacks;
  Counter ConsoleReplies;
  Traffic VisitorTraffic;
  Traffic BackendTraffic;
  double StartTime = 0;  // seconds since 1970
};

}  // namespace quorvel
