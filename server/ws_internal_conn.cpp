/*
 * Serves one backend with two coroutines on the connection's strand: one reads replies and passes
 * them to the server for routing, the other takes visitor messages from the shared queue and
 * writes them, with pings in between. Listen spawns the writer and runs the reader itself. Each
 * side can end the other: the reader signals through a one-slot channel, and the writer closes the
 * socket, which fails the pending read.
 */
#include "server/ws_internal_conn.hpp"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "console.hpp"
#include "server/http_session.hpp"
#include "server/web_server.hpp"
#include "server/ws_conn.hpp"
#include "server/ws_handoff.hpp"

namespace quorvel {

namespace asio = boost::asio;
using std::chrono::steady_clock;

WSInternalConn::WSInternalConn(WebServer* server, std::shared_ptr<WSConn> conn)
    : Server(server), Conn(std::move(conn)), reading_ended_(Conn->get_executor(), 1) {}

asio::awaitable<void> WSInternalConn::Listen() {
  auto self = shared_from_this();
  // Both lambdas hold `self`, because the writer may still be sending or returning a message after
  // Listen has finished.
  asio::co_spawn(Conn->get_executor(), [self]() { return self->WriteLoop(); },
                 [self](std::exception_ptr fault) {
                   if (!fault) return;
                   // A fault skips the close at the end of WriteLoop, so the socket is closed
                   // here; otherwise the reader would carry on without a writer.
                   self->Conn->Close();
                   ReportHandlerFault(self->Conn->RemoteAddr(), fault);
                 });
  co_await ReadLoop();
  // The channel has room for one signal, so it is kept even when the writer is in the middle of a
  // write and not yet receiving.
  reading_ended_.try_send(boost::system::error_code{});
}

asio::awaitable<void> WSInternalConn::ReadLoop() {
  const auto read_timeout = Server->Timing.ReadTimeout;
  Conn->SetReadDeadline(steady_clock::now() + read_timeout);
  // Each pong to the write loop's pings moves the deadline on. The handler takes a plain pointer,
  // as a shared one stored in the connection would keep it alive for good.
  Conn->SetPongHandler([conn = Conn.get(), read_timeout] { conn->SetReadDeadline(steady_clock::now() + read_timeout); });
  std::string text;
  while (true) {
    if (auto err = co_await Conn->ReadMessage(text)) {
      if (!err->NormalClose()) PrintLine("read error: " + err->text);
      co_return;
    }
    Result<BackendReply> reply = ParseIncoming(text);
    text.clear();
    if (!reply) {
      PrintLine("parse error: " + reply.Err().Text());
      continue;
    }
    if (Status err = co_await Server->SendTo(std::move(reply->Content), std::move(reply->Metadata), reply->SessionId)) {
      PrintLine("send error: " + err->Text());
    }
  }
}

asio::awaitable<void> WSInternalConn::WriteLoop() {
  namespace exp = asio::experimental;
  const ChannelTiming timing = Server->Timing;
  MessageChannel& queue = *Server->MsgHandler;
  asio::steady_timer ticker(Conn->get_executor());
  auto next_tick = steady_clock::now() + timing.PingInterval;
  ticker.expires_at(next_tick);
  // A message taken but not written goes back for the next backend.
  std::shared_ptr<Message> unsent;

  while (true) {
    auto outcome = co_await exp::make_parallel_group(queue.async_receive(asio::deferred),
                                                     ticker.async_wait(asio::deferred),
                                                     reading_ended_.async_receive(asio::deferred))
                       .async_wait(exp::wait_for_one(), asio::use_awaitable);
    auto& [order, take_ec, message, tick_ec, end_ec] = outcome;
    // The group reports every operation, so a message taken in the same
    // instant as a tick or the end of reading is seen here, never lost.
    if (!take_ec && message) unsent = std::move(message);
    if (!end_ec) break;

    if (unsent) {
      Result<std::string> text = EncodeOutgoing(*unsent);
      if (!text) {
        PrintLine("encode error: " + text.Err().Text());
        // Dropped rather than put back: the next backend would fail to encode it too.
        unsent.reset();
        continue;
      }
      if (auto err = co_await Conn->WriteMessage(*text, steady_clock::now() + timing.WriteTimeout)) {
        if (!err->QuietWriteEnd()) PrintLine("write error: " + err->text);
        break;
      }
      unsent.reset();
    }
    // A ready message can win round after round and cancel the timer wait, so the clock is checked
    // as well; otherwise a busy connection would get no pings.
    if (!tick_ec || steady_clock::now() >= next_tick) {
      next_tick = std::max(next_tick + timing.PingInterval, steady_clock::now());
      ticker.expires_at(next_tick);
      if (auto err = co_await Conn->WritePing(steady_clock::now() + timing.WriteTimeout)) {
        if (!err->QuietWriteEnd()) PrintLine("ping error: " + err->text);
        break;
      }
    }
  }
  ticker.cancel();
  Conn->Close();
  // Waits for room if the queue is full; the socket is closed by then.
  if (unsent) co_await queue.async_send(boost::system::error_code{}, std::move(unsent), asio::use_awaitable);
}

asio::awaitable<void> ServeInternalWS(WebServer& server, std::shared_ptr<WSConn> conn) {
  auto backend = std::make_shared<WSInternalConn>(&server, std::move(conn));
  co_await backend->Listen();
}

}  // namespace quorvel
