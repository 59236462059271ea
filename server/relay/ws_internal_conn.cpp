#include "server/relay/ws_internal_conn.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/console.hpp"
#include "server/net/http_session.hpp"
#include "server/net/ticker.hpp"
#include "server/net/ws_conn.hpp"
#include "server/relay/switchboard.hpp"

namespace quorvel {

namespace asio = boost::asio;
using std::chrono::steady_clock;

WSInternalConn::WSInternalConn(Switchboard& board, std::shared_ptr<WSConn> conn)
    : Board(board), Conn(std::move(conn)), wake_(Conn->get_executor(), 1), commit_done_(Conn->get_executor(), 1) {}

void WSInternalConn::GoAway() {
  asio::post(Conn->get_executor(), [self = shared_from_this()] {
    // Whatever it is doing (a write to a backend that reads slowly, replies
    // still coming, the closing handshake) ends by then, well within the
    // relay's own limit for a shutdown.
    self->Conn->CloseBy(steady_clock::now() + kGoAwayGrace);
    self->going_away_ = true;
    self->wake_.try_send(boost::system::error_code{});
  });
}

void WSInternalConn::SendError(const Error& error) { PrintLine("send error: " + error.Text()); }

asio::awaitable<void> WSInternalConn::Listen() {
  Board.Logger().Info("backend connected", "remote_addr", Conn->RemoteAddr());
  membership_ = Board.Enter(ConnectionSet::Kind::kBackend, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->GoAway();
  });
  auto self = shared_from_this();
  asio::co_spawn(Conn->get_executor(), [self]() { return self->WriteLoop(); },
                 [self](std::exception_ptr fault) {
                   if (!fault) return;
                   self->Conn->Close();
                   ReportHandlerFault(self->Conn->RemoteAddr(), fault);
                 });
  co_await ReadLoop();
  Board.Logger().Info("backend disconnected", "remote_addr", Conn->RemoteAddr());
  reading_ended_ = true;
  wake_.try_send(boost::system::error_code{});
}

asio::awaitable<void> WSInternalConn::ReadLoop() {
  Conn->DropWithoutPongs(Board.Timing().ReadTimeout);
  std::string text;
  while (true) {
    if (auto err = co_await Conn->ReadMessage(text)) {
      if (!err->QuietReadEnd()) PrintLine("read error: " + err->text);
      co_return;
    }
    last_traffic_ = steady_clock::now();
    Result<BackendReply> reply = ParseBackendReply(text);
    text.clear();
    if (!reply) {
      Board.Metrics().ParseErrorsBackend.Add();
      PrintLine("parse error: " + reply.Err().Text());
      continue;
    }
    PendingReply pending = co_await Board.RouteReply(std::move(*reply));
    const size_t bytes = pending.Bytes();
    while (commits_ >= kMaxCommits || (commits_ > 0 && commit_bytes_ + bytes > kMaxCommitBytes)) {
      co_await commit_done_.async_receive(asio::use_awaitable);
    }
    ++commits_;
    commit_bytes_ += bytes;
    auto self = shared_from_this();
    asio::co_spawn(Conn->get_executor(), CommitReply(self, std::move(pending)),
                   [self](std::exception_ptr fault) {
                     if (!fault) return;
                     self->Conn->Close();
                     ReportHandlerFault(self->Conn->RemoteAddr(), fault);
                   });
  }
}

// Runs on the connection's executor, like the read loop: commits_ needs no
// lock. Commits start in the order the replies came (the database takes work
// in order), so one session's replies are stored in their order.
asio::awaitable<void> WSInternalConn::CommitReply(std::shared_ptr<WSInternalConn> self, PendingReply reply) {
  struct Done {
    WSInternalConn& conn;
    size_t bytes;
    ~Done() {
      --conn.commits_;
      conn.commit_bytes_ -= bytes;
      conn.commit_done_.try_send(boost::system::error_code{});
    }
  } done{*self, reply.Bytes()};
  if (std::optional<ReplyRefused> refused = co_await self->Board.FileReply(std::move(reply))) {
    self->SendError(refused->error);
  }
}

asio::awaitable<void> WSInternalConn::WriteLoop() {
  const ChannelTiming timing = Board.Timing();
  // The loop waits on wake_ alone: visitor messages, backlog pages, ticks
  // and the end of reading all poke it.
  Ticker ticker(Conn->get_executor(), timing.PingInterval, wake_);
  Board.AddBackend(&wake_);
  struct Unlist {
    Switchboard& board;
    AsyncSignal* wake;
    ~Unlist() { board.RemoveBackend(wake); }
  } unlist{Board, &wake_};
  // A message taken but not written goes back where it came from, for the
  // next backend; it is still waiting in the database too.
  Switchboard::Taken unsent;

  while (!reading_ended_ && !going_away_) {
    if (ticker.TakeTick()) {
      if (auto err = co_await Conn->WritePing(steady_clock::now() + timing.WriteTimeout)) {
        if (!err->QuietWriteEnd()) PrintLine("ping error: " + err->text);
        break;
      }
      continue;
    }
    unsent = Board.TakeNext();
    if (!unsent.message) {
      co_await wake_.async_receive(asio::use_awaitable);
      continue;
    }
    Result<std::string> text = EncodeOutgoing(*unsent.message);
    if (!text) {
      PrintLine("encode error: " + text.Err().Text());
      unsent = {};
      continue;
    }
    if (auto err = co_await Conn->WriteMessage(*text, steady_clock::now() + timing.WriteTimeout)) {
      if (!err->QuietWriteEnd()) PrintLine("write error: " + err->text);
      break;
    }
    // Handed over: written to a backend's socket counts as delivered.
    last_traffic_ = steady_clock::now();
    Board.Handed(*unsent.message);
    unsent = {};
  }
  if (going_away_ && !reading_ended_) {
    asio::steady_timer quiet(Conn->get_executor());
    while (!reading_ended_ && steady_clock::now() < last_traffic_ + kQuietBeforeClose) {
      quiet.expires_at(last_traffic_ + kQuietBeforeClose);
      co_await quiet.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  if (going_away_ && !reading_ended_) {
    if (auto err = co_await Conn->WriteClose(1001, "going away", steady_clock::now() + timing.WriteTimeout)) {
      if (!err->QuietWriteEnd()) PrintLine("write error: " + err->text);
    }
  }
  Conn->Close();
  Board.Untaken(std::move(unsent));
}

asio::awaitable<void> ServeBackendChannel(Switchboard& board, std::shared_ptr<WSConn> conn) {
  auto backend = std::make_shared<WSInternalConn>(board, std::move(conn));
  co_await backend->Listen();
}

}  // namespace quorvel
