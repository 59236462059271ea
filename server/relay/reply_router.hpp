#pragma once

#include <array>
#include <mutex>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "core/error.hpp"
#include "core/message.hpp"
#include "core/uuid.hpp"
#include "log/logger.hpp"
#include "log/metric.hpp"
#include "server/net/redis_client.hpp"
#include "server/relay/cluster_signer.hpp"
#include "server/relay/readiness.hpp"
#include "server/relay/session_turns.hpp"
#include "server/relay/visitor_endpoint.hpp"
#include "server/store/store.hpp"

namespace quorvel {

// What a relay has that the others should know of: backends that take
// events (it then listens for the others' events), backends at all, and
// operators' consoles (the others then tell it what the consoles show).
struct ReplyRouterPresence {
  bool events = false;
  bool backends = false;
  bool operators = false;
  bool operator==(const ReplyRouterPresence&) const = default;
};

// What the router asks of the rest of the relay.
struct ReplyRouterHooks {
  // A connection on another relay opened `session`: it answers from now on,
  // and the connection here that holds the session lets go of it.
  std::function<void(const Uuid& session)> evict;
  // A reply another relay stored for a session bound here, as its row says:
  // sealed and queued for the session's live visitor connection, if there
  // still is one. A session's replies are handed over one after the other,
  // each once the one before it is queued.
  std::function<boost::asio::awaitable<void>(Message reply, StreamEnd ends)> deliver;
  // A piece of a streamed reply or the backend's typing, for a session
  // bound here, as a backend on another relay sent it.
  std::function<boost::asio::awaitable<void>(Uuid session, std::string tag, std::string text)> piece;
  std::function<boost::asio::awaitable<void>(Uuid session, bool typing)> typing;
  // An event frame from another relay, for the backends here that asked.
  std::function<void(const std::string& frame)> event;
  // What this relay has now, for the others.
  std::function<ReplyRouterPresence()> presence;
  // A note for the operators' consoles from another relay (see PublishDesk).
  std::function<void(const std::string& note)> desk;
};

// Why a message from Redis was dropped, with its label in the metrics: the
// signer's refusals, then a reply that its stored row does not bear out.
enum class RouteDrop { kMalformed, kBadMac, kStale, kReplayed, kNotStored, kUnchecked };
inline constexpr std::array<std::pair<RouteDrop, std::string_view>, 6> kRouteDrops{{
    {RouteDrop::kMalformed, "malformed"},
    {RouteDrop::kBadMac, "bad_mac"},
    {RouteDrop::kStale, "stale"},
    {RouteDrop::kReplayed, "replayed"},
    {RouteDrop::kNotStored, "not_stored"},   // no row, or one of another session or number
    {RouteDrop::kUnchecked, "unchecked"},    // the row could not be read
}};

// Replies between relays joined by Redis, and what goes with them: the
// pieces of streamed replies and typing (to the relay holding the session,
// like replies; pieces sealed, since they are stored nowhere to be read
// back), and events for backends that asked for them (to every relay that
// has such a backend, on one channel those relays listen on; they say so
// every few seconds on another, so that the rest publish events only while
// someone listens; relays with backends say that too, so that a relay can
// tell its visitors when nobody at all is there to answer).
//
// Replies between relays joined by Redis. Each relay listens on one channel
// per session bound on it (while it is bound); a backend's reply for a
// session bound elsewhere is stored by the backend's relay, then announced
// on the session's channel by id and number, and the relay holding the
// session reads it back from the store and hands it on. A relay that binds a
// session announces it on the channel first, and any other relay holding
// that session drops it: the later connection takes the session over,
// wherever the older one is.
//
// Every message is signed (ClusterSigner): what another key signed, what
// was signed for another session, out of the clock window or taken before,
// and a reply whose row does not match, is dropped and counted.
//
// Order: the sending relay numbers, stores and publishes a session's
// forwarded replies one at a time (ForwardTurn), so they reach Redis, and
// each listener, in their numbers' order. The receiving relay reads the
// rows side by side but hands the replies on in the order they came, one
// queue per session with replies under way.
//
// Every Redis call and the queues run on one strand; Bind, Unbind,
// ForwardTurn and Forward may come from any thread. While Redis is away,
// local sessions work as before, forwarded replies wait in the database for
// the visitor's next history, and the relay reports not ready.
class ReplyRouter {
 public:
  ReplyRouter(boost::asio::io_context& io, RedisUrl url, ClusterSigner signer, Logger logger, Readiness& ready,
              std::shared_ptr<Store> store, ReplyRouterHooks hooks);
  ~ReplyRouter();
  ReplyRouter(const ReplyRouter&) = delete;
  ReplyRouter& operator=(const ReplyRouter&) = delete;

  // Connects; the destructor disconnects (with the loops stopped).
  void Start();

  // The session is bound here from now on / no longer.
  void Bind(const Uuid& session);
  void Unbind(const Uuid& session);

  // Held from before a reply for a session not bound here is numbered until
  // Forward returns: the session's forwarded replies leave in order.
  boost::asio::awaitable<SessionTurns::Turn> ForwardTurn(const Uuid& session);

  // A stored reply for a session not bound here, to the relay that has it:
  // true when one did, false when none listens.
  boost::asio::awaitable<Result<bool>> Forward(const Message& reply, const StreamEnd& ends);
  // A piece of a stream and typing for a session not bound here; nobody
  // may have it, and then they go nowhere.
  boost::asio::awaitable<void> ForwardPiece(const Uuid& session, const std::string& tag, std::string_view text);
  boost::asio::awaitable<void> ForwardTyping(const Uuid& session, bool typing);

  using Presence = ReplyRouterPresence;
  // What this relay has changed (hooks.presence tells what it is now): said
  // at once, and every few seconds while it has anything.
  void PresenceChanged();
  // Another relay has said lately that it has backends taking events, or
  // backends at all.
  bool OthersListen() const { return OthersHave(&Presence::events); }
  bool OthersAnswer() const { return OthersHave(&Presence::backends) || OthersHave(&Presence::operators); }
  bool OthersHaveConsoles() const { return OthersHave(&Presence::operators); }
  // An event for the backends of other relays. Safe from any thread.
  void PublishEvent(std::string frame);
  // A note for every other relay's consoles and holds (JSON text: a
  // message stored, a visitor typing or coming and going, a take-over).
  // Safe from any thread.
  void PublishDesk(std::string note);

  bool Up() const { return client_.Up(); }
  const Counter& Forwarded() const { return forwarded_; }
  const Counter& Received() const { return received_; }
  const Counter& Dropped(RouteDrop why) const { return dropped_[static_cast<size_t>(why)]; }
  const RedisClient& Client() const { return client_; }

 private:
  // A forwarded reply whose row is being read; empty once dropped.
  struct Arrival {
    bool checked = false;
    std::optional<Message> reply;
    StreamEnd ends;
  };
  // A session's replies under way, in the order they came.
  struct Inbox {
    std::deque<std::shared_ptr<Arrival>> arrivals;
    bool handing_on = false;
  };

  void OnMessage(std::string_view channel, std::string_view payload);
  // A message on one of the channels every relay shares (not a session's).
  void OnSharedMessage(std::string_view channel, std::string_view payload);
  boost::asio::awaitable<void> SayPresence();
  boost::asio::awaitable<void> KeepSayingPresence();
  bool OthersHave(bool Presence::*what) const;
  bool Saying() const { return here_.events || here_.backends || here_.operators; }
  void Heard(std::string relay, Presence presence);
  // Publishes on the strand, from any executor.
  boost::asio::awaitable<Result<int64_t>> PublishFrom(const Uuid& session, std::string body);
  boost::asio::awaitable<void> Check(Uuid session, Uuid id, uint64_t seq, std::shared_ptr<Arrival> arrival);
  // Hands on the session's checked replies from the front of its inbox.
  boost::asio::awaitable<void> HandOn(Uuid session);
  void Drop(RouteDrop why) { dropped_[static_cast<size_t>(why)].Add(); }
  boost::asio::awaitable<Result<int64_t>> Publish(const Uuid& session, std::string body);

  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  ClusterSigner signer_;
  quorvel::Logger logger_;
  Readiness& ready_;
  std::shared_ptr<Store> store_;
  ReplyRouterHooks hooks_;
  // This relay's name in the announcements, new at each start.
  std::string relay_;
  SessionTurns turns_;
  std::unordered_map<Uuid, Inbox> inboxes_;
  // On the strand: what this relay has, and whether it is saying so.
  Presence here_;
  bool saying_ = false;
  // What the other relays said last, and when (steady milliseconds).
  struct Report {
    Presence presence;
    int64_t at;
  };
  mutable std::mutex others_mu_;
  std::unordered_map<std::string, Report> others_;
  RedisClient client_;
  Counter forwarded_;
  Counter received_;
  std::array<Counter, kRouteDrops.size()> dropped_;
};

}  // namespace quorvel
