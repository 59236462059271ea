#include "server/net/redis_client.hpp"

// How it holds together: every hiredis callback comes from a wait of the
// Asio adapter, on the executor, and only changes the state below. What
// reaches users (messages, state changes, publish results) is posted, so no
// user code ever runs inside hiredis, where freeing the context it is
// working on would be fatal.
//
// A connection is "ready" once its PING, sent after AUTH and SELECT, was
// answered and, for the subscription connection, every SUBSCRIBE sent since
// it was made was confirmed. PING goes before SUBSCRIBE because hiredis
// 0.14 would give a PING reply of a subscribed connection to the wrong
// callback.

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/net/fifo.hpp"
#include "server/net/redis_asio_adapter.hpp"

namespace quorvel {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

std::string Millis(std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; }

std::string_view Text(const redisReply* reply) { return std::string_view(reply->str, reply->len); }

// Queues one command, its arguments binary-safe.
int SendCommand(redisAsyncContext* context, redisCallbackFn* callback, void* data,
                const std::vector<std::string_view>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (std::string_view a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  return redisAsyncCommandArgv(context, callback, data, static_cast<int>(args.size()), argv.data(), lengths.data());
}

}  // namespace

struct RedisClient::Impl : std::enable_shared_from_this<Impl> {
  // One of the two connections, made again as often as it goes.
  struct Link {
    Link(Impl* owner, const char* name, bool subscriber, const asio::any_io_executor& executor,
         std::chrono::milliseconds backoff)
        : owner(owner), name(name), subscriber(subscriber), backoff(backoff), retry(executor),
          deadline(executor), resolver(executor) {}

    Impl* const owner;
    const char* const name;
    const bool subscriber;
    redisAsyncContext* context = nullptr;  // null while there is none
    bool ready = false;
    int handshake_left = 0;    // AUTH, SELECT and PING replies still to come
    size_t confirms_left = 0;  // SUBSCRIBE confirmations still to come
    uint64_t attempt = 0;      // tells the current look-up and deadline from stale ones
    std::chrono::milliseconds backoff;
    std::string last_error;
    asio::steady_timer retry;
    asio::steady_timer deadline;
    asio::ip::tcp::resolver resolver;
  };

  // A publish waiting for its reply. hiredis holds it as the reply's private
  // data and hands it back exactly once: with the reply, or with none when
  // the connection goes.
  struct WaitingPublish {
    virtual ~WaitingPublish() = default;
    virtual void Complete(Result<int64_t> result) = 0;
    Impl* owner = nullptr;
    Clock::time_point sent;
  };

  template <class Handler>
  struct PublishOp final : WaitingPublish {
    explicit PublishOp(Handler handler) : handler(std::move(handler)) {}
    // Posted: the coroutine must not go on inside hiredis.
    void Complete(Result<int64_t> result) override {
      auto executor = asio::get_associated_executor(handler, owner->executor);
      asio::post(executor, [h = std::move(handler), r = std::move(result)]() mutable { std::move(h)(std::move(r)); });
    }
    Handler handler;
  };

  // What is posted to the handlers, in the order it happened.
  struct Event {
    static Event State(bool up) { return Event{true, up, {}, {}}; }
    static Event Message(std::string_view channel, std::string_view payload) {
      return Event{false, false, std::string(channel), std::string(payload)};
    }

    bool state = false;  // a change of Up rather than a message
    bool up = false;
    std::string channel;
    std::string payload;
  };

  Impl(asio::any_io_executor executor, RedisUrl url, RedisClientOptions options)
      : executor(executor), url(std::move(url)), options(options),
        command(this, "command", false, executor, options.backoff_first),
        subscription(this, "subscription", true, executor, options.backoff_first), watchdog(executor) {}

  // --- connecting ---

  void Connect(Link& link) {
    const uint64_t attempt = ++link.attempt;
    link.deadline.expires_after(options.connect_timeout);
    link.deadline.async_wait([weak = weak_from_this(), &link, attempt](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->stopped || link.attempt != attempt || link.ready) return;
      self->Drop(link, "not ready within " + Millis(self->options.connect_timeout));
    });

    boost::system::error_code not_address;
    const asio::ip::address address = asio::ip::make_address(url.host, not_address);
    if (!not_address) {
      Open(link, address.to_string());
      return;
    }
    // hiredis would look the name up itself, blocking the loop meanwhile.
    link.resolver.async_resolve(
        url.host, std::to_string(url.port),
        [weak = weak_from_this(), &link, attempt](boost::system::error_code ec,
                                                  const asio::ip::tcp::resolver::results_type& found) {
          auto self = weak.lock();
          if (!self || self->stopped || link.attempt != attempt) return;
          if (ec || found.empty()) {
            self->Fail(link, "cannot look up " + self->url.host + ": " + ec.message());
            return;
          }
          // IPv4 first, as the listeners do: a name often maps to both
          // while the server listens on one.
          auto chosen = std::find_if(found.begin(), found.end(),
                                     [](const auto& entry) { return entry.endpoint().address().is_v4(); });
          if (chosen == found.end()) chosen = found.begin();
          self->Open(link, chosen->endpoint().address().to_string());
        });
  }

  void Open(Link& link, const std::string& ip) {
    redisAsyncContext* context = redisAsyncConnect(ip.c_str(), url.port);
    if (context == nullptr) {
      Fail(link, "cannot connect to " + url.Address() + ": out of memory");
      return;
    }
    if (context->err != 0) {
      std::string why = context->errstr;
      redisAsyncFree(context);
      Fail(link, "cannot connect to " + url.Address() + ": " + why);
      return;
    }
    if (Status attached = AttachRedisToAsio(context, executor)) {
      redisAsyncFree(context);
      Fail(link, attached->Text());
      return;
    }
    context->data = &link;
    redisAsyncSetConnectCallback(context, OnConnect);
    redisAsyncSetDisconnectCallback(context, OnDisconnect);
    // Finds a peer that vanished while the connection is idle, as the
    // subscription connection mostly is.
    redisEnableKeepAlive(&context->c);
    link.context = context;

    // Pipelined behind the connect: hiredis writes them once it is made.
    std::vector<std::vector<std::string_view>> handshake;
    if (!url.password.empty()) {
      if (url.user.empty()) {
        handshake.push_back({"AUTH", url.password});
      } else {
        handshake.push_back({"AUTH", url.user, url.password});
      }
    }
    const std::string db = std::to_string(url.db);
    if (url.db != 0) handshake.push_back({"SELECT", db});
    handshake.push_back({"PING"});
    link.handshake_left = static_cast<int>(handshake.size());
    link.confirms_left = 0;
    for (const auto& args : handshake) {
      if (SendCommand(context, OnHandshakeReply, &link, args) != REDIS_OK) {
        Drop(link, "cannot send " + std::string(args[0]));
        return;
      }
    }
    if (link.subscriber && !wanted.empty()) {
      std::vector<std::string_view> args{"SUBSCRIBE"};
      args.insert(args.end(), wanted.begin(), wanted.end());
      if (SendCommand(context, OnSubscriptionReply, &link, args) != REDIS_OK) {
        Drop(link, "cannot send SUBSCRIBE");
        return;
      }
      link.confirms_left = wanted.size();
    }
  }

  void CheckReady(Link& link) {
    if (link.ready || link.context == nullptr || link.handshake_left > 0 || link.confirms_left > 0) return;
    link.ready = true;
    link.backoff = options.backoff_first;
    link.deadline.cancel();
    UpdateUp();
  }

  // Ends the link's connection, if any, and tries again later.
  void Drop(Link& link, const std::string& reason) {
    link.last_error = reason;  // for the publishes failed while freeing
    if (redisAsyncContext* context = std::exchange(link.context, nullptr)) redisAsyncFree(context);
    Fail(link, reason);
  }

  // The link's connection is gone, or never came: tries again after the
  // backoff.
  void Fail(Link& link, const std::string& reason) {
    ++link.attempt;
    link.deadline.cancel();
    link.resolver.cancel();
    link.handshake_left = 0;
    link.confirms_left = 0;
    link.last_error = reason;
    last_error = std::string(link.name) + " connection: " + reason;
    if (link.ready) {
      link.ready = false;
      UpdateUp();
    }
    if (stopped) return;
    link.retry.expires_after(link.backoff);
    link.backoff = std::min(link.backoff * 2, options.backoff_last);
    link.retry.async_wait([weak = weak_from_this(), &link](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->stopped) return;
      self->reconnects.Add();
      self->Connect(link);
    });
  }

  void UpdateUp() {
    const bool now = !stopped && command.ready && subscription.ready;
    if (now == up.load(std::memory_order_relaxed)) return;
    up.store(now, std::memory_order_relaxed);
    Post(Event::State(now));
  }

  void Stop() {
    if (stopped) return;
    stopped = true;
    watchdog.cancel();
    for (Link* link : {&command, &subscription}) {
      ++link->attempt;
      link->retry.cancel();
      link->deadline.cancel();
      link->resolver.cancel();
      link->ready = false;
      // Fails the waiting publishes, through OnPublishReply.
      if (redisAsyncContext* context = std::exchange(link->context, nullptr)) redisAsyncFree(context);
    }
    events.clear();
    up.store(false, std::memory_order_relaxed);
  }

  // --- hiredis callbacks ---

  static void OnConnect(const redisAsyncContext* context, int status) {
    Link& link = *static_cast<Link*>(context->data);
    if (status == REDIS_OK || link.context != context) return;
    link.context = nullptr;  // hiredis frees it on return
    link.owner->Fail(link, "cannot connect to " + link.owner->url.Address() + ": " + context->errstr);
  }

  static void OnDisconnect(const redisAsyncContext* context, int status) {
    Link& link = *static_cast<Link*>(context->data);
    if (link.context != context) return;  // dropped on purpose
    link.context = nullptr;
    link.owner->Fail(link, status == REDIS_OK ? std::string("connection closed")
                                              : std::string("connection lost: ") + context->errstr);
  }

  static void OnHandshakeReply(redisAsyncContext* context, void* data, void* privdata) {
    Link& link = *static_cast<Link*>(privdata);
    const auto* reply = static_cast<const redisReply*>(data);
    if (reply == nullptr || link.context != context) return;
    if (reply->type == REDIS_REPLY_ERROR) {
      link.owner->Drop(link, std::string(Text(reply)));
      return;
    }
    --link.handshake_left;
    link.owner->CheckReady(link);
  }

  static void OnSubscriptionReply(redisAsyncContext* context, void* data, void* privdata) {
    Link& link = *static_cast<Link*>(privdata);
    Impl& self = *link.owner;
    const auto* reply = static_cast<const redisReply*>(data);
    if (reply == nullptr || link.context != context || reply->type != REDIS_REPLY_ARRAY || reply->elements < 3) {
      return;
    }
    const redisReply* kind = reply->element[0];
    const redisReply* channel = reply->element[1];
    if (kind->type != REDIS_REPLY_STRING || channel->type != REDIS_REPLY_STRING) return;
    if (Text(kind) == "message") {
      const redisReply* payload = reply->element[2];
      if (payload->type != REDIS_REPLY_STRING || !self.wanted.contains(Text(channel))) return;
      self.Post(Event::Message(Text(channel), Text(payload)));
    } else if (Text(kind) == "subscribe" && link.confirms_left > 0) {
      --link.confirms_left;
      self.CheckReady(link);
    }
  }

  static void OnPublishReply(redisAsyncContext* context, void* data, void* privdata) {
    std::unique_ptr<WaitingPublish> op(static_cast<WaitingPublish*>(privdata));
    Impl& self = *op->owner;
    // Replies come in the order the publishes went out.
    if (!self.waiting.empty() && self.waiting.front() == op.get()) {
      self.waiting.pop_front();
    } else {
      // Not reached while hiredis keeps the order; never leave a dangling
      // entry behind all the same.
      Fifo<WaitingPublish*> rest;
      for (WaitingPublish* w : self.waiting) {
        if (w != op.get()) rest.push_back(w);
      }
      std::swap(self.waiting, rest);
    }
    const auto* reply = static_cast<const redisReply*>(data);
    Result<int64_t> result = Error("redis client stopped");
    if (reply == nullptr) {
      if (!self.stopped) {
        const std::string why = context->err != 0 ? context->errstr : self.command.last_error;
        result = Error("redis: no reply, the connection went: " + why);
      }
    } else if (reply->type == REDIS_REPLY_INTEGER) {
      result = static_cast<int64_t>(reply->integer);
    } else if (reply->type == REDIS_REPLY_ERROR) {
      result = Error("redis: " + std::string(Text(reply)));
    } else {
      result = Error("redis: PUBLISH gave no number");
    }
    if (!result) self.failed_publishes.Add();
    op->Complete(std::move(result));
  }

  // --- publishing ---

  // Why a publish cannot go now, if it cannot.
  Status Refusal() const {
    if (stopped) return Error("redis client stopped");
    if (!command.ready) {
      return Error(command.last_error.empty() ? "redis: not connected yet" : "redis is down: " + command.last_error);
    }
    if (waiting.size() >= options.max_waiting_publishes) {
      return Error("redis: " + std::to_string(waiting.size()) + " publishes already wait for replies");
    }
    return std::nullopt;
  }

  void Send(std::unique_ptr<WaitingPublish> op, std::string_view channel, std::string_view payload) {
    op->owner = this;
    op->sent = Clock::now();
    if (SendCommand(command.context, OnPublishReply, op.get(), {"PUBLISH", channel, payload}) != REDIS_OK) {
      failed_publishes.Add();
      op->Complete(Error("redis: cannot send PUBLISH"));
      return;
    }
    waiting.push_back(op.release());
    Watch();
  }

  // Drops the command connection once its oldest publish has waited out
  // the reply timeout. One timer for all: it is set for the oldest, and
  // when that one has been answered meanwhile, set again for the next.
  void Watch() {
    if (watching || waiting.empty()) return;
    watching = true;
    watchdog.expires_at(waiting.front()->sent + options.reply_timeout);
    watchdog.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      auto self = weak.lock();
      if (!self) return;
      self->watching = false;
      if (ec || self->stopped || self->waiting.empty()) return;
      if (Clock::now() - self->waiting.front()->sent >= self->options.reply_timeout) {
        self->Drop(self->command, "no reply within " + Millis(self->options.reply_timeout));
      } else {
        self->Watch();
      }
    });
  }

  // --- handlers ---

  void Post(Event event) {
    if (stopped) return;
    events.push_back(std::move(event));
    if (drain_posted) return;
    drain_posted = true;
    asio::post(executor, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Drain();
    });
  }

  void Drain() {
    drain_posted = false;
    // A handler may stop the client, or destroy it: this frame holds the
    // state, and the loop ends at `stopped`.
    while (!stopped && !events.empty()) {
      Event event = std::move(events.front());
      events.pop_front();
      if (event.state) {
        if (on_state) on_state(event.up);
      } else if (on_message && wanted.contains(event.channel)) {
        on_message(event.channel, event.payload);
      }
    }
  }

  const asio::any_io_executor executor;
  const RedisUrl url;
  const RedisClientOptions options;
  Link command;
  Link subscription;
  std::set<std::string, std::less<>> wanted;
  Fifo<WaitingPublish*> waiting;  // oldest first; owned by hiredis until their replies
  asio::steady_timer watchdog;
  bool watching = false;
  MessageHandler on_message;
  StateHandler on_state;
  Fifo<Event> events;
  bool drain_posted = false;
  bool started = false;
  bool stopped = false;
  std::atomic<bool> up{false};
  std::string last_error;
  Counter reconnects;
  Counter failed_publishes;
};

RedisClient::RedisClient(asio::any_io_executor executor, RedisUrl url, RedisClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(url), options)) {}

RedisClient::~RedisClient() { impl_->Stop(); }

void RedisClient::OnMessage(MessageHandler handler) { impl_->on_message = std::move(handler); }
void RedisClient::OnStateChange(StateHandler handler) { impl_->on_state = std::move(handler); }

void RedisClient::Start() {
  if (impl_->started || impl_->stopped) return;
  impl_->started = true;
  impl_->Connect(impl_->command);
  impl_->Connect(impl_->subscription);
}

void RedisClient::Stop() { impl_->Stop(); }

asio::awaitable<Result<int64_t>> RedisClient::Publish(std::string channel, std::string payload) {
  Impl* impl = impl_.get();
  if (Status refused = impl->Refusal()) {
    impl->failed_publishes.Add();
    co_return *refused;
  }
  // Nothing is touched after the reply: the client may be gone by then.
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<int64_t>)>(
      [impl, &channel, &payload](auto handler) {
        impl->Send(std::make_unique<Impl::PublishOp<decltype(handler)>>(std::move(handler)), channel, payload);
      },
      asio::use_awaitable);
}

void RedisClient::Subscribe(std::string channel) {
  Impl& impl = *impl_;
  if (impl.stopped) return;
  const auto [it, added] = impl.wanted.insert(std::move(channel));
  if (!added || impl.subscription.context == nullptr) return;
  if (SendCommand(impl.subscription.context, Impl::OnSubscriptionReply, &impl.subscription, {"SUBSCRIBE", *it}) !=
      REDIS_OK) {
    impl.Drop(impl.subscription, "cannot send SUBSCRIBE");
    return;
  }
  ++impl.subscription.confirms_left;
}

void RedisClient::Unsubscribe(std::string channel) {
  Impl& impl = *impl_;
  const auto it = impl.wanted.find(channel);
  if (it == impl.wanted.end()) return;
  impl.wanted.erase(it);
  // hiredis refuses it when it holds no subscription, which leaves nothing
  // to undo; messages already on their way are dropped, the channel being
  // no longer wanted.
  if (impl.subscription.context != nullptr) {
    SendCommand(impl.subscription.context, nullptr, nullptr, {"UNSUBSCRIBE", channel});
  }
}

bool RedisClient::Up() const { return impl_->up.load(std::memory_order_relaxed); }
const std::string& RedisClient::LastError() const { return impl_->last_error; }
const Counter& RedisClient::ReconnectAttempts() const { return impl_->reconnects; }
const Counter& RedisClient::FailedPublishes() const { return impl_->failed_publishes; }

}  // namespace quorvel
