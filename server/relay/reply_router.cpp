#include "server/relay/reply_router.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "server/relay/web_server.hpp"
#include "server/relay/ws_web_conn.hpp"

namespace quorvel {

namespace json = boost::json;

namespace {

std::string ChannelOf(const Uuid& session) { return "quorvel:session:" + session.String(); }

int64_t Micros(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

}  // namespace

ReplyRouter::ReplyRouter(boost::asio::io_context& io, RedisUrl url, WebServer& server)
    : server_(server),
      strand_(boost::asio::make_strand(io)),
      relay_(NewUuidV4().String()),
      client_(strand_, std::move(url)) {
  client_.OnMessage([this](std::string_view channel, std::string_view payload) { OnMessage(channel, payload); });
  client_.OnStateChange([this](bool up) {
    server_.Ready.RoutingUp(up);
    if (up) {
      server_.Logger.Info("redis connected");
    } else {
      server_.Logger.Warn("redis not connected", "error", client_.LastError());
    }
  });
}

ReplyRouter::~ReplyRouter() = default;

void ReplyRouter::Start() {
  server_.Ready.RoutingUp(false);
  boost::asio::post(strand_, [this] { client_.Start(); });
}

void ReplyRouter::Bind(const Uuid& session) {
  boost::asio::co_spawn(
      strand_,
      [this, session]() -> boost::asio::awaitable<void> {
        const std::string channel = ChannelOf(session);
        client_.Subscribe(channel);
        json::object takeover{{"type", "takeover"}, {"relay", relay_}};
        // Nobody else holds it most of the time; a failure leaves an older
        // binding elsewhere, which a reply routed here outlives anyway.
        co_await client_.Publish(channel, json::serialize(takeover));
      },
      boost::asio::detached);
}

void ReplyRouter::Unbind(const Uuid& session) {
  boost::asio::post(strand_, [this, session] { client_.Unsubscribe(ChannelOf(session)); });
}

boost::asio::awaitable<Result<bool>> ReplyRouter::Forward(const Message& reply) {
  json::object payload{{"type", "reply"},
                       {"relay", relay_},
                       {"id", reply.Id.String()},
                       {"seq", reply.SeqNum},
                       {"created_at", Micros(reply.CreatedAt)},
                       {"content", reply.Content},
                       {"metadata", reply.Metadata}};
  std::string channel = ChannelOf(reply.SessionId);
  std::string text = json::serialize(payload);
  // The client lives on its strand; the caller resumes on its own executor.
  std::optional<Result<int64_t>> published;
  co_await boost::asio::co_spawn(
      strand_,
      [&]() -> boost::asio::awaitable<void> {
        published.emplace(co_await client_.Publish(std::move(channel), std::move(text)));
      },
      boost::asio::use_awaitable);
  const Result<int64_t>& receivers = *published;
  if (!receivers) co_return receivers.Err();
  if (*receivers > 0) forwarded_.Add();
  co_return *receivers > 0;
}

void ReplyRouter::OnMessage(std::string_view channel, std::string_view payload) {
  constexpr std::string_view kPrefix = "quorvel:session:";
  if (!channel.starts_with(kPrefix)) return;
  Result<Uuid> session = ParseUuid(channel.substr(kPrefix.size()));
  if (!session) return;
  boost::system::error_code ec;
  json::value parsed = json::parse(payload, ec);
  if (ec || !parsed.is_object()) return;
  const json::object& o = parsed.as_object();
  const json::string* type = o.if_contains("type") ? o.at("type").if_string() : nullptr;
  const json::string* from = o.if_contains("relay") ? o.at("relay").if_string() : nullptr;
  if (type == nullptr || from == nullptr || *from == relay_) return;

  if (*type == "takeover") {
    // A connection on another relay opened the session: it answers from now
    // on.
    server_.Hub.Evict(*session);
    return;
  }
  if (*type != "reply") return;
  std::shared_ptr<WSWebConn> conn = server_.Hub.Route(*session);
  // Unbound meanwhile: the reply is stored and comes with the history.
  if (!conn) return;
  Message reply;
  try {
    Result<Uuid> id = ParseUuid(json::value_to<std::string>(o.at("id")));
    if (!id) return;
    reply.Id = *id;
    reply.SessionId = *session;
    reply.IsResponse = true;
    reply.SeqNum = json::value_to<uint64_t>(o.at("seq"));
    reply.CreatedAt = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::microseconds(json::value_to<int64_t>(o.at("created_at")))));
    reply.Content = json::value_to<std::string>(o.at("content"));
    reply.Metadata = json::value_to<std::string>(o.at("metadata"));
  } catch (const std::exception&) {
    return;
  }
  received_.Add();
  auto executor = conn->Conn->get_executor();
  boost::asio::co_spawn(
      executor,
      [conn = std::move(conn), reply = std::move(reply)]() mutable -> boost::asio::awaitable<void> {
        co_await conn->DeliverForwarded(std::move(reply));
      },
      boost::asio::detached);
}

}  // namespace quorvel
