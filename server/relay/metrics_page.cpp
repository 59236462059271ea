/*
 * Builds the relay's metrics page as one string. MetricsText reads each value from the board and
 * hands it to small helpers that only append, so the order of the calls is the order of the page.
 * A family's Head has to come before its samples, and its samples have to stay together. The
 * values are read one after another, so two lines may reflect slightly different moments. The
 * database and Redis families appear only when the board has a store or a router.
 */
#include "server/relay/metrics_page.hpp"

#include <dirent.h>

#include <charconv>
#include <cstdio>

#include "server/relay/reply_router.hpp"
#include "server/relay/switchboard.hpp"

namespace quorvel {

namespace {

// Without a format argument std::to_chars writes the shortest text that reads back as the same
// double, whatever the locale: 0.25 becomes 0.25 and 3.0 becomes 3. The longest such text is 24
// characters, so the buffer always suffices and the error code needs no check.
void Number(std::string& out, double value) {
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

// Integers have overloads of their own because a double would round counts above 2^53. A plain int
// converts equally well to all three types and would not compile as ambiguous, so callers pass one
// of the exact types.
void Number(std::string& out, uint64_t value) { out += std::to_string(value); }
void Number(std::string& out, int64_t value) { out += std::to_string(value); }

// Called once per family, since the format allows one TYPE line per name. The help text is copied
// unescaped, so it must hold no backslash or line break.
void Head(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// The labels are either empty or a complete group with its braces, copied as they stand, so label
// values must need no escaping. The type of the value selects the Number overload.
template <class V>
void Sample(std::string& out, const char* name, const char* labels, V value) {
  out += name;
  out += labels;
  out += ' ';
  Number(out, value);
  out += '\n';
}

// For a family with a single unlabelled sample; one with several labels calls Head once and then
// Sample for each label.
template <class V>
void Single(std::string& out, const char* name, const char* type, const char* help, V value) {
  Head(out, name, type, help);
  Sample(out, name, "", value);
}

void Buckets(std::string& out, const char* name, const char* help, const Histogram& histogram) {
  Head(out, name, "histogram", help);
  // One read serves the buckets, the sum and the count, so that they describe the same snapshot.
  const Histogram::Snapshot s = histogram.Read();
  const std::string bucket = std::string(name) + "_bucket";
  // Each bucket also counts all smaller observations. With bounds 0.1 and 1 and cumulative counts
  // 4, 9 and 10, the lines say 4, 9 and, for +Inf, 10: one observation was above 1.
  for (size_t i = 0; i < s.bounds.size(); ++i) {
    std::string labels = "{le=\"";
    Number(labels, s.bounds[i]);
    labels += "\"}";
    Sample(out, bucket.c_str(), labels.c_str(), s.cumulative[i]);
  }
  // The last cumulative count is read even when there are no bounds, so the snapshot must hold at
  // least one.
  Sample(out, bucket.c_str(), "{le=\"+Inf\"}", s.cumulative.back());
  Sample(out, (std::string(name) + "_sum").c_str(), "", s.sum);
  Sample(out, (std::string(name) + "_count").c_str(), "", s.count);
}

// Descriptors open now, from the process's own listing.
int64_t OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  // The page is still served when the listing cannot be opened; -1 cannot be mistaken for a real
  // count, which is why the type is signed.
  if (dir == nullptr) return -1;
  int64_t n = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips the "." and ".." entries, which are no descriptors.
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  // The open listing holds a descriptor itself and so appears in its own result: with 0, 1 and 2
  // open it sees four entries and returns 3.
  return n - 1;  // the listing's own
}

}  // namespace

std::string MetricsText(const Switchboard& board) {
  const RelayMetrics& m = board.Metrics();
  const ConnectionSet::Count open = board.Open();
  std::string out;
  // Only a starting size that spares early reallocations; the string grows past it when needed.
  out.reserve(4096);
  Single(out, "quorvel_visitors_connected", "gauge", "Visitor connections open now.", open.visitors);
  Single(out, "quorvel_backends_connected", "gauge", "Backend connections open now.", open.backends);
  Single(out, "quorvel_sessions_created_total", "counter", "Sessions created.", m.SessionsCreated.Value());
  Single(out, "quorvel_sessions_resumed_total", "counter", "Sessions resumed.", m.SessionsResumed.Value());
  Single(out, "quorvel_handshake_failures_total", "counter", "Handshakes refused.", m.HandshakeFailures.Value());
  Single(out, "quorvel_messages_in_total", "counter", "Visitor messages stored.", m.MessagesIn.Value());
  Single(out, "quorvel_messages_out_total", "counter", "Backend replies stored.", m.MessagesOut.Value());
  Single(out, "quorvel_messages_waiting", "gauge", "Visitor messages stored and not yet written to a backend.",
         m.Waiting.Value());
  Single(out, "quorvel_streams_open", "gauge", "Replies being streamed now.", board.StreamsOpen());
  Single(out, "quorvel_stream_pieces_total", "counter", "Pieces of streamed replies taken.", m.StreamPieces.Value());
  Single(out, "quorvel_streams_timed_out_total", "counter", "Streams ended by the relay for want of their end.",
         m.StreamsTimedOut.Value());
  Single(out, "quorvel_backend_events_dropped_total", "counter", "Events a backend did not read in time.",
         m.EventsDropped.Value());
  Head(out, "quorvel_send_errors_total", "counter", "Backend replies refused, by why.");
  Sample(out, "quorvel_send_errors_total", "{kind=\"unknown_session\"}", m.SendErrorsUnknownSession.Value());
  Sample(out, "quorvel_send_errors_total", "{kind=\"store\"}", m.SendErrorsStore.Value());
  Sample(out, "quorvel_send_errors_total", "{kind=\"held\"}", m.SendErrorsHeld.Value());
  Head(out, "quorvel_parse_errors_total", "counter", "Frames refused, by channel.");
  Sample(out, "quorvel_parse_errors_total", "{channel=\"visitor\"}", m.ParseErrorsVisitor.Value());
  Sample(out, "quorvel_parse_errors_total", "{channel=\"backend\"}", m.ParseErrorsBackend.Value());
  Head(out, "quorvel_visitors_closed_total", "counter", "Visitors the relay closed, by why.");
  Sample(out, "quorvel_visitors_closed_total", "{reason=\"limit\"}", m.VisitorsOverLimit.Value());
  Sample(out, "quorvel_visitors_closed_total", "{reason=\"not_keeping_up\"}", m.VisitorsNotKeepingUp.Value());
  Head(out, "quorvel_console_sign_ins_total", "counter", "Console sign-ins, by result.");
  Sample(out, "quorvel_console_sign_ins_total", "{result=\"ok\"}", m.ConsoleSignInsOk.Value());
  Sample(out, "quorvel_console_sign_ins_total", "{result=\"refused\"}", m.ConsoleSignInsRefused.Value());
  Sample(out, "quorvel_console_sign_ins_total", "{result=\"throttled\"}", m.ConsoleSignInsThrottled.Value());
  Head(out, "quorvel_console_actions_total", "counter", "What operators did in the console, by action.");
  Sample(out, "quorvel_console_actions_total", "{action=\"take_over\"}", m.ConsoleTakeOvers.Value());
  Sample(out, "quorvel_console_actions_total", "{action=\"hand_back\"}", m.ConsoleHandBacks.Value());
  Sample(out, "quorvel_console_actions_total", "{action=\"reply\"}", m.ConsoleReplies.Value());
  Head(out, "quorvel_consoles", "gauge", "Console connections open on this relay.");
  // The cast settles which Number overload is taken; a whole number still prints without a
  // fraction.
  Sample(out, "quorvel_consoles", "", static_cast<double>(board.Consoles()));
  Head(out, "quorvel_bytes_received_total", "counter", "Message bytes received, by channel.");
  Sample(out, "quorvel_bytes_received_total", "{channel=\"visitor\"}", m.VisitorTraffic.Received.Value());
  Sample(out, "quorvel_bytes_received_total", "{channel=\"backend\"}", m.BackendTraffic.Received.Value());
  Head(out, "quorvel_bytes_sent_total", "counter", "Message bytes sent, by channel.");
  Sample(out, "quorvel_bytes_sent_total", "{channel=\"visitor\"}", m.VisitorTraffic.Sent.Value());
  Sample(out, "quorvel_bytes_sent_total", "{channel=\"backend\"}", m.BackendTraffic.Sent.Value());
  // Without a store both histograms are left out, not reported as zero.
  if (const Store* store = board.StoreOf()) {
    const CommitStats& db = store->Commits();
    Buckets(out, "quorvel_db_commit_seconds", "Time of each database commit, the whole group of work in it.",
            db.seconds);
    Buckets(out, "quorvel_db_commit_group_size", "Pieces of work per database commit.", db.group_size);
  }
  if (const ReplyRouter* router = board.Router()) {
    Single(out, "quorvel_redis_up", "gauge", "Whether the link to Redis is up (relays joined by Redis).",
           int64_t{router->Up() ? 1 : 0});
    Single(out, "quorvel_redis_reconnects_total", "counter", "Attempts to connect to Redis again.",
           router->Client().ReconnectAttempts().Value());
    Single(out, "quorvel_redis_publish_failures_total", "counter", "Publishes to Redis that failed.",
           router->Client().FailedPublishes().Value());
    Head(out, "quorvel_replies_routed_total", "counter", "Replies routed between relays, by direction.");
    Sample(out, "quorvel_replies_routed_total", "{direction=\"out\"}", router->Forwarded().Value());
    Sample(out, "quorvel_replies_routed_total", "{direction=\"in\"}", router->Received().Value());
    Head(out, "quorvel_cluster_messages_dropped_total", "counter",
         "Messages from Redis dropped (relays joined by Redis), by why.");
    // Writes a sample for each reason in the table, zero counts included, so that a series exists
    // before its first drop. The string is named because Sample takes a pointer into it.
    for (const auto& [why, label] : kRouteDrops) {
      const std::string labels = "{reason=\"" + std::string(label) + "\"}";
      Sample(out, "quorvel_cluster_messages_dropped_total", labels.c_str(), router->Dropped(why).Value());
    }
  }
  Single(out, "process_start_time_seconds", "gauge", "Start time of the process since 1970, in seconds.",
         m.StartTime);
  // Counted afresh for each page, by walking the process's descriptor directory.
  Single(out, "process_open_fds", "gauge", "Open file descriptors.", OpenDescriptors());
  return out;
}

}  // namespace quorvel
