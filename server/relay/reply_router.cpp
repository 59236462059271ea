/*
 * Carries replies, stream pieces, typing signs, events and desk notes between relays that share
 * one Redis. Each message is signed before it is published, and on arrival it is verified, parsed
 * and passed to a hook by its channel or type. A reply travels as id and number only: Check reads
 * it from the store, and HandOn delivers the replies of a session in the order they arrived.
 * client_, here_, saying_ and inboxes_ belong to strand_ and have no lock; others_ has a mutex of
 * its own.
 */
#include "server/relay/reply_router.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "server/store/rows.hpp"

namespace quorvel {

namespace json = boost::json;

namespace {

// Followed by the session's UUID text. OnMessage cuts the prefix off again to learn which session
// a message is for, so both sides must agree on it.
constexpr std::string_view kChannelPrefix = "quorvel:session:";
// Events for backends, heard by the relays that have backends taking them;
// and where those relays say so.
constexpr std::string_view kEventsChannel = "quorvel:events";
constexpr std::string_view kListeningChannel = "quorvel:listening";
// Notes for the operators' consoles and the holds, heard by every relay.
constexpr std::string_view kDeskChannel = "quorvel:desk";
// How often a relay says what it has, and how long the others believe it;
// and how many other relays are remembered at most.
constexpr auto kListeningEvery = std::chrono::seconds(5);
// Three rounds of kListeningEvery: a report heard at 0 s is still believed if the one at 5 s is
// lost and the one at 10 s arrives.
constexpr int64_t kListeningBelievedMs = 15'000;
constexpr size_t kMaxRelaysHeard = 1024;

// The steady clock, so that setting the system time neither expires a relay's report nor prolongs
// it.
int64_t SteadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string ChannelOf(const Uuid& session) { return std::string(kChannelPrefix) + session.String(); }

// Has no default case, so that a compiler can point out a refusal added without its own drop
// reason.
RouteDrop DropOf(ClusterRefusal refusal) {
  switch (refusal) {
    case ClusterRefusal::kMalformed: return RouteDrop::kMalformed;
    case ClusterRefusal::kBadMac: return RouteDrop::kBadMac;
    case ClusterRefusal::kStale: return RouteDrop::kStale;
    case ClusterRefusal::kReplayed: return RouteDrop::kReplayed;
  }
  return RouteDrop::kMalformed;
}

// Null both for a missing field and for one of another type, so callers need a single test. The
// pointer leads into the parsed object and must not outlive it.
const json::string* StringField(const json::object& o, std::string_view name) {
  const json::value* v = o.if_contains(name);
  return v != nullptr ? v->if_string() : nullptr;
}

}  // namespace

// relay_ is drawn anew for each router and lets a relay recognise its own messages when Redis
// sends them back. The callbacks are in place before Start sets the client going.
ReplyRouter::ReplyRouter(boost::asio::io_context& io, RedisUrl url, ClusterSigner signer, quorvel::Logger logger,
                         Readiness& ready, std::shared_ptr<Store> store, ReplyRouterHooks hooks)
    : strand_(boost::asio::make_strand(io)),
      signer_(std::move(signer)),
      logger_(std::move(logger)),
      ready_(ready),
      store_(std::move(store)),
      hooks_(std::move(hooks)),
      relay_(NewUuidV4().String()),
      turns_(io.get_executor()),
      client_(strand_, std::move(url)) {
  client_.OnMessage([this](std::string_view channel, std::string_view payload) { OnMessage(channel, payload); });
  client_.OnStateChange([this](bool up) {
    ready_.RoutingUp(up);
    if (up) {
      logger_.Info("redis connected");
    } else {
      logger_.Warn("redis not connected", "error", client_.LastError());
    }
  });
}

ReplyRouter::~ReplyRouter() = default;

void ReplyRouter::Start() {
  // Moves readiness from "a relay of its own" to "not connected", so the relay is held back until
  // the client first reports its link up.
  ready_.RoutingUp(false);
  boost::asio::post(strand_, [this] {
    client_.Subscribe(std::string(kListeningChannel));
    client_.Subscribe(std::string(kDeskChannel));
    client_.Start();
  });
}

void ReplyRouter::PresenceChanged() {
  boost::asio::post(strand_, [this] {
    // Read on the strand, after every change before it: the last post sees
    // the last state.
    const Presence presence = hooks_.presence();
    // Several quick changes collapse here: if a backend comes and goes before the first post runs,
    // both posts read the old state and nothing is published.
    if (presence == here_) return;
    // Only the wish for events decides a subscription; backends and operators are merely
    // announced.
    if (presence.events != here_.events) {
      if (presence.events) {
        client_.Subscribe(std::string(kEventsChannel));
      } else {
        client_.Unsubscribe(std::string(kEventsChannel));
      }
    }
    // Set before SayPresence is spawned, which builds its message from here_.
    here_ = presence;
    // Said at once, so that the others know without waiting for the next
    // round; then every few seconds while there is something to say.
    boost::asio::co_spawn(strand_, SayPresence(), boost::asio::detached);
    // saying_ keeps it to one loop. If the presence ends and returns within one wait, the loop
    // already running simply carries on.
    if (!saying_ && Saying()) {
      saying_ = true;
      boost::asio::co_spawn(strand_, KeepSayingPresence(), boost::asio::detached);
    }
  });
}

// Also sent when the last flag has gone false: that message makes the others forget this relay at
// once instead of after 15 s.
boost::asio::awaitable<void> ReplyRouter::SayPresence() {
  json::object said{{"type", "presence"},
                    {"relay", relay_},
                    {"events", here_.events},
                    {"backends", here_.backends},
                    {"operators", here_.operators}};
  // Signed for no session: the shared channels concern none.
  Result<std::string> wire = signer_.Sign(Uuid{}, json::serialize(said), std::chrono::system_clock::now());
  // The outcome is not looked at, because the next round repeats the announcement.
  if (wire) co_await client_.Publish(std::string(kListeningChannel), std::move(*wire));
}

boost::asio::awaitable<void> ReplyRouter::KeepSayingPresence() {
  boost::asio::steady_timer every(strand_);
  while (Saying()) {
    every.expires_after(kListeningEvery);
    co_await every.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // Tested again, since the presence may have ended during the wait; PresenceChanged has then
    // announced that itself.
    if (Saying()) co_await SayPresence();
  }
  // Nothing suspends between the failed test and this line, so on the strand no PresenceChanged
  // can see saying_ still set for a loop that is ending.
  saying_ = false;
}

// The member pointer picks the flag to ask about. Age is checked here too, because old reports are
// erased only when another one arrives, and with every other relay gone none does.
bool ReplyRouter::OthersHave(bool Presence::*what) const {
  const int64_t now = SteadyMillis();
  std::lock_guard lock(others_mu_);
  for (const auto& [relay, heard] : others_) {
    if (heard.presence.*what && now - heard.at < kListeningBelievedMs) return true;
  }
  return false;
}

void ReplyRouter::Heard(std::string relay, Presence presence) {
  const int64_t now = SteadyMillis();
  std::lock_guard lock(others_mu_);
  // Relays that went quiet are forgotten; a relay says something at least
  // every few seconds while it has anything to say.
  std::erase_if(others_, [&](const auto& entry) { return now - entry.second.at >= kListeningBelievedMs; });
  if (!presence.events && !presence.backends && !presence.operators) {
    others_.erase(relay);
  } else if (others_.size() < kMaxRelaysHeard || others_.contains(relay)) {
    // At the limit a relay already known is still refreshed, while a new one is passed over until
    // an entry goes.
    others_[std::move(relay)] = Report{presence, now};
  }
}

// The body is serialised by the caller and moved into the coroutine, so nothing of the caller's is
// needed later. The time of signing is taken on the strand just before publishing, so waiting for
// the strand does not age the message.
void ReplyRouter::PublishEvent(std::string frame) {
  json::object body{{"type", "event"}, {"relay", relay_}, {"frame", std::move(frame)}};
  boost::asio::co_spawn(
      strand_,
      [this, body = json::serialize(body)]() mutable -> boost::asio::awaitable<void> {
        Result<std::string> wire = signer_.Sign(Uuid{}, body, std::chrono::system_clock::now());
        if (wire) co_await client_.Publish(std::string(kEventsChannel), std::move(*wire));
      },
      boost::asio::detached);
}

void ReplyRouter::PublishDesk(std::string note) {
  json::object body{{"type", "desk"}, {"relay", relay_}, {"note", std::move(note)}};
  boost::asio::co_spawn(
      strand_,
      [this, body = json::serialize(body)]() mutable -> boost::asio::awaitable<void> {
        Result<std::string> wire = signer_.Sign(Uuid{}, body, std::chrono::system_clock::now());
        if (wire) co_await client_.Publish(std::string(kDeskChannel), std::move(*wire));
      },
      boost::asio::detached);
}

// Subscribes before it announces the takeover, so that the earlier holder is not told to let go
// before this relay has asked for the channel.
void ReplyRouter::Bind(const Uuid& session) {
  boost::asio::co_spawn(
      strand_,
      [this, session]() -> boost::asio::awaitable<void> {
        client_.Subscribe(ChannelOf(session));
        json::object takeover{{"type", "takeover"}, {"relay", relay_}};
        // Nobody else holds it most of the time; a failure leaves an older
        // binding elsewhere, which a reply routed here outlives anyway.
        co_await Publish(session, json::serialize(takeover));
      },
      boost::asio::detached);
}

void ReplyRouter::Unbind(const Uuid& session) {
  boost::asio::post(strand_, [this, session] { client_.Unsubscribe(ChannelOf(session)); });
}

boost::asio::awaitable<SessionTurns::Turn> ReplyRouter::ForwardTurn(const Uuid& session) {
  co_return co_await turns_.Take(session);
}

// Uses client_ directly and so must run on the strand; callers elsewhere go through PublishFrom.
// The session is part of the signing, and the receiver verifies with the session it reads from the
// channel name, so the two have to match.
boost::asio::awaitable<Result<int64_t>> ReplyRouter::Publish(const Uuid& session, std::string body) {
  Result<std::string> wire = signer_.Sign(session, body, std::chrono::system_clock::now());
  if (!wire) co_return wire.Err();
  co_return co_await client_.Publish(ChannelOf(session), std::move(*wire));
}

boost::asio::awaitable<Result<int64_t>> ReplyRouter::PublishFrom(const Uuid& session, std::string body) {
  // The client lives on its strand; the caller resumes on its own executor.
  std::optional<Result<int64_t>> published;
  // Capturing by reference works because this frame stays suspended until the inner coroutine
  // ends. By then the optional is filled; an exception would leave through this co_await instead.
  co_await boost::asio::co_spawn(
      strand_,
      [&]() -> boost::asio::awaitable<void> { published.emplace(co_await Publish(session, std::move(body))); },
      boost::asio::use_awaitable);
  co_return std::move(*published);
}

// Unlike a finished reply, a piece carries its text through Redis, so the text is sealed first and
// opened by the receiver. A piece that cannot be sealed is skipped.
boost::asio::awaitable<void> ReplyRouter::ForwardPiece(const Uuid& session, const std::string& tag,
                                                       std::string_view text) {
  Result<std::string> sealed = signer_.Seal(text);
  if (!sealed) co_return;
  json::object piece{{"type", "piece"}, {"stream", tag}, {"text", std::move(*sealed)}};
  co_await PublishFrom(session, json::serialize(piece));
}

boost::asio::awaitable<void> ReplyRouter::ForwardTyping(const Uuid& session, bool typing) {
  json::object said{{"type", "typing"}, {"on", typing}};
  co_await PublishFrom(session, json::serialize(said));
}

// Redis answers a publish with the number of subscribers reached. With 0 the result is false, not
// an error: no relay is subscribed for that session. With 1 or more it is true and counted as
// forwarded.
boost::asio::awaitable<Result<bool>> ReplyRouter::Forward(const Message& reply, const StreamEnd& ends) {
  // Id and number only: the receiving relay reads the reply from the store,
  // so what is sent is what is stored, and no text passes through Redis.
  json::object announcement{{"type", "reply"}, {"id", reply.Id.String()}, {"seq", reply.SeqNum}};
  // Both fields go together, as the receiver takes a stream's end only when it finds the two of
  // them.
  if (!ends.Tag.empty()) {
    announcement["stream"] = ends.Tag;
    announcement["stream_id"] = ends.Id;
  }
  Result<int64_t> receivers = co_await PublishFrom(reply.SessionId, json::serialize(announcement));
  if (!receivers) co_return receivers.Err();
  if (*receivers > 0) forwarded_.Add();
  co_return *receivers > 0;
}

void ReplyRouter::OnSharedMessage(std::string_view channel, std::string_view payload) {
  ClusterSigner::Verdict verdict = signer_.Verify(Uuid{}, payload, std::chrono::system_clock::now());
  // Refused before parsing, so the JSON parser sees only bodies that passed the signature check.
  if (verdict.refused) return Drop(DropOf(*verdict.refused));
  boost::system::error_code ec;
  json::value parsed = json::parse(verdict.body, ec);
  const json::object* o = ec ? nullptr : parsed.if_object();
  const json::string* from = o != nullptr ? StringField(*o, "relay") : nullptr;
  if (from == nullptr) return Drop(RouteDrop::kMalformed);
  // A relay hears its own messages too.
  if (*from == relay_) return;
  if (channel == kListeningChannel) {
    const json::value* events = o->if_contains("events");
    const json::value* backends = o->if_contains("backends");
    if (events == nullptr || !events->is_bool() || backends == nullptr || !backends->is_bool()) {
      return Drop(RouteDrop::kMalformed);
    }
    // A relay without consoles may not say so at all.
    const json::value* operators = o->if_contains("operators");
    // A missing or non-boolean "operators" reads as false, whereas the other two flags are
    // required.
    Heard(std::string(*from), Presence{events->get_bool(), backends->get_bool(),
                                       operators != nullptr && operators->is_bool() && operators->get_bool()});
    return;
  }
  if (channel == kDeskChannel) {
    const json::string* note = StringField(*o, "note");
    if (note == nullptr) return Drop(RouteDrop::kMalformed);
    if (hooks_.desk) hooks_.desk(std::string(*note));
    return;
  }
  const json::string* frame = StringField(*o, "frame");
  if (frame == nullptr) return Drop(RouteDrop::kMalformed);
  // An event can still arrive after PresenceChanged has unsubscribed; here_ already says that
  // nobody takes it.
  if (here_.events) hooks_.event(std::string(*frame));
}

void ReplyRouter::OnMessage(std::string_view channel, std::string_view payload) {
  if (channel == kEventsChannel || channel == kListeningChannel || channel == kDeskChannel) {
    return OnSharedMessage(channel, payload);
  }
  // The session comes from the channel name, not from the body, and is what the signature is
  // checked against.
  Result<Uuid> session = channel.starts_with(kChannelPrefix) ? ParseUuid(channel.substr(kChannelPrefix.size()))
                                                             : Result<Uuid>(Error("not a session channel"));
  if (!session) return Drop(RouteDrop::kMalformed);
  ClusterSigner::Verdict verdict = signer_.Verify(*session, payload, std::chrono::system_clock::now());
  if (verdict.refused) return Drop(DropOf(*verdict.refused));

  boost::system::error_code ec;
  json::value parsed = json::parse(verdict.body, ec);
  const json::object* o = ec ? nullptr : parsed.if_object();
  const json::string* type = o != nullptr ? StringField(*o, "type") : nullptr;
  if (type == nullptr) return Drop(RouteDrop::kMalformed);

  if (*type == "takeover") {
    const json::string* from = StringField(*o, "relay");
    if (from == nullptr) return Drop(RouteDrop::kMalformed);
    // Its own announcement comes back to the relay that made it.
    if (*from != relay_) hooks_.evict(*session);
    return;
  }
  if (*type == "piece") {
    const json::string* tag = StringField(*o, "stream");
    const json::string* sealed = StringField(*o, "text");
    Result<std::string> text = sealed != nullptr ? signer_.Open(*sealed) : Result<std::string>(Error("no text"));
    if (tag == nullptr || !text) return Drop(RouteDrop::kMalformed);
    // Pieces and typing signs skip the inbox. The hook gets strings of its own, since the parsed
    // JSON ends with this call.
    boost::asio::co_spawn(strand_, hooks_.piece(*session, std::string(*tag), std::move(*text)),
                          boost::asio::detached);
    return;
  }
  if (*type == "typing") {
    const json::value* on = o->if_contains("on");
    if (on == nullptr || !on->is_bool()) return Drop(RouteDrop::kMalformed);
    boost::asio::co_spawn(strand_, hooks_.typing(*session, on->get_bool()), boost::asio::detached);
    return;
  }
  // An unknown type leaves the id null and so ends as malformed below.
  const json::string* id = *type == "reply" ? StringField(*o, "id") : nullptr;
  const json::value* seq = o->if_contains("seq");
  Result<Uuid> reply_id = id != nullptr ? ParseUuid(*id) : Result<Uuid>(Error("no reply id"));
  // A missing, negative or non-numeric number fails here without throwing.
  auto number = json::try_value_to<uint64_t>(seq != nullptr ? *seq : json::value());
  if (!reply_id || !number) return Drop(RouteDrop::kMalformed);

  // Queued now, in the order of the channel; checked side by side.
  auto arrival = std::make_shared<Arrival>();
  const json::string* tag = StringField(*o, "stream");
  const json::string* stream_id = StringField(*o, "stream_id");
  if (tag != nullptr && stream_id != nullptr) arrival->ends = StreamEnd{std::string(*tag), std::string(*stream_id)};
  // Check and the inbox share the arrival: Check fills in the result, and HandOn reads it once the
  // arrival reaches the front.
  inboxes_[*session].arrivals.push_back(arrival);
  boost::asio::co_spawn(strand_, Check(*session, *reply_id, number.value(), std::move(arrival)), boost::asio::detached);
}

// Runs once per announced reply, several at a time, and may finish in any order. Should B's check
// end before that of A, queued earlier, HandOn stops at A; when A's check ends, it delivers A and
// then B.
boost::asio::awaitable<void> ReplyRouter::Check(Uuid session, Uuid id, uint64_t seq,
                                                std::shared_ptr<Arrival> arrival) {
  Result<std::optional<MessageRow>> row = co_await store_->FindMessage(id.String());
  if (!row) {
    Drop(RouteDrop::kUnchecked);
    logger_.Warn("forwarded reply not checked", "session_id", session.String(), "error", row.Err());
  } else {
    // What is handed on is the row, and only a row that bears the
    // announcement out.
    std::optional<Result<Message>> stored;
    if (row->has_value()) stored.emplace(MessageOf(std::move(**row)));
    // The row must belong to the announced session, be a response and carry the same number. A row
    // that MessageOf cannot convert is refused in the same way.
    if (stored && *stored && (*stored)->SessionId == session && (*stored)->IsResponse &&
        (*stored)->SeqNum == seq) {
      arrival->reply.emplace(std::move(**stored));
    } else {
      Drop(RouteDrop::kNotStored);
    }
  }
  // Set on failure too: an arrival left unchecked would hold up every later reply of its session.
  arrival->checked = true;
  auto it = inboxes_.find(session);
  // A HandOn already under way for this session will come to this arrival itself; a second one
  // could deliver out of order.
  if (it == inboxes_.end() || it->second.handing_on) co_return;
  it->second.handing_on = true;
  co_await HandOn(session);
}

// The caller has set handing_on, which keeps this to one run per session, so deliveries for a
// session do not overlap.
boost::asio::awaitable<void> ReplyRouter::HandOn(Uuid session) {
  for (;;) {
    // Looked up again after each hand-over: the table changes meanwhile.
    auto it = inboxes_.find(session);
    // The entry is sure to exist: only HandOn erases it, and only on its way out.
    Inbox& inbox = it->second;
    if (inbox.arrivals.empty()) {
      // Dropping the empty inbox keeps the table from growing with every session that ever had a
      // forwarded reply.
      inboxes_.erase(it);
      co_return;
    }
    if (!inbox.arrivals.front()->checked) {
      // Its check hands on from here when it ends.
      inbox.handing_on = false;
      co_return;
    }
    std::shared_ptr<Arrival> next = std::move(inbox.arrivals.front());
    inbox.arrivals.pop_front();
    // Refused by Check and already counted as dropped there; the queue moves on to the next.
    if (!next->reply) continue;
    received_.Add();
    co_await hooks_.deliver(std::move(*next->reply), std::move(next->ends));
  }
}

}  // namespace quorvel
