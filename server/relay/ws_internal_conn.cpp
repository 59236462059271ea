#include "server/relay/ws_internal_conn.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "log/console.hpp"
#include "server/net/http_session.hpp"
#include "server/relay/close_policy.hpp"
#include "server/relay/switchboard.hpp"

namespace quorvel {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

// A backend asks for events with "events=1" in its address's query.
bool WantsEvents(std::string_view target) {
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return false;
  for (const auto& param : url->params()) {
    if (param.key == "events" && param.has_value && param.value == "1") return true;
  }
  return false;
}

}  // namespace

WSInternalConn::WSInternalConn(Switchboard& board, std::shared_ptr<WSEventConn> conn, bool events)
    : Board(board), Conn(std::move(conn)), wake_(Conn->get_executor(), 1), commit_done_(Conn->get_executor(), 1) {
  if (events) {
    events_ = std::make_unique<EventInbox>([this] { wake_.try_send(boost::system::error_code{}); },
                                           &Board.Metrics().EventsDropped);
  }
}

void WSInternalConn::GoAway() {
  asio::post(Conn->get_executor(), [self = shared_from_this()] {
    // Whatever it is doing (a write to a backend that reads slowly, replies
    // still coming, the closing handshake) ends by then, well within the
    // relay's own limit for a shutdown.
    self->Conn->CloseBy(steady_clock::now() + self->Conn->Behavior().close_grace);
    self->going_away_ = true;
    self->wake_.try_send(boost::system::error_code{});
  });
}

void WSInternalConn::Refuse(std::string_view label, const Error& error, const std::optional<Uuid>& session) {
  PrintLine(std::string(label) + error.Text());
  if (events_) events_->Offer(RefusedEvent(session, error.Text()));
}

void WSInternalConn::Fail(std::exception_ptr fault) {
  Conn->Close();
  ReportHandlerFault(Conn->RemoteAddr(), fault);
}

void WSInternalConn::Start() {
  Board.Logger().Info("backend connected", "remote_addr", Conn->RemoteAddr());
  membership_ = Board.Enter(ConnectionSet::Kind::kBackend, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->GoAway();
  });
  auto self = shared_from_this();
  asio::co_spawn(Conn->get_executor(), [self]() { return self->WriteLoop(); }, [self](std::exception_ptr fault) {
    if (fault) self->Fail(fault);
  });
  Conn->StartReading(self);
}

void WSInternalConn::OnMessage(std::string text) {
  last_traffic_ = steady_clock::now();
  auto self = shared_from_this();
  asio::co_spawn(
      Conn->get_executor(), [self, text = std::move(text)]() mutable { return self->HandleReply(std::move(text)); },
      [self](std::exception_ptr fault) {
        if (!fault) return;
        self->Fail(fault);
        // Reading, paused for the reply, ends on the closed socket.
        self->Conn->ResumeReading();
      });
}

void WSInternalConn::OnReadEnd(WSError why) {
  if (!why.QuietReadEnd()) PrintLine("read error: " + why.text);
  Board.Logger().Info("backend disconnected", "remote_addr", Conn->RemoteAddr());
  reading_ended_ = true;
  wake_.try_send(boost::system::error_code{});
}

void WSInternalConn::OnWriteWanted() { wake_.try_send(boost::system::error_code{}); }

asio::awaitable<void> WSInternalConn::HandleReply(std::string text) {
  co_await RouteReply(std::move(text));
  Conn->ResumeReading();
}

asio::awaitable<void> WSInternalConn::RouteReply(std::string text) {
  std::optional<Uuid> addressed;
  Result<BackendReply> reply = ParseBackendReply(text, &addressed);
  if (!reply) {
    Board.Metrics().ParseErrorsBackend.Add();
    Refuse("parse error: ", reply.Err(), addressed);
    co_return;
  }
  // A conversation an operator holds takes nothing from the backends; their
  // typing there is dropped without a word.
  if (Board.HolderOf(reply->SessionId)) {
    if (reply->kind != BackendReply::Kind::kTyping) {
      Board.Metrics().SendErrorsHeld.Add();
      Refuse("send error: ", Error("session " + reply->SessionId.String() + " is answered by an operator"),
             reply->SessionId);
    }
    co_return;
  }
  // Pieces and typing are shown, never stored: they take no commit, and
  // they keep their place among the replies since reading waits for them.
  switch (reply->kind) {
    case BackendReply::Kind::kTyping:
      co_await Board.Typing(reply->SessionId, reply->Typing);
      co_return;
    case BackendReply::Kind::kDelta:
      if (std::optional<ReplyRefused> refused = co_await Board.StreamPiece(*reply)) {
        Board.Metrics().ParseErrorsBackend.Add();
        Refuse("parse error: ", refused->error, reply->SessionId);
      }
      co_return;
    case BackendReply::Kind::kReply:
    case BackendReply::Kind::kFinal:
      break;
  }
  PendingReply pending = co_await Board.RouteReply(std::move(*reply));
  const size_t bytes = pending.Bytes();
  while (commits_ >= kMaxCommits || (commits_ > 0 && commit_bytes_ + bytes > kMaxCommitBytes)) {
    co_await commit_done_.async_receive(asio::use_awaitable);
  }
  ++commits_;
  commit_bytes_ += bytes;
  auto self = shared_from_this();
  asio::co_spawn(Conn->get_executor(), CommitReply(self, std::move(pending)), [self](std::exception_ptr fault) {
    if (fault) self->Fail(fault);
  });
}

// Runs on the connection's executor, like the reading: commits_ needs no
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
  const Uuid session = reply.Session;
  if (std::optional<ReplyRefused> refused = co_await self->Board.FileReply(std::move(reply))) {
    self->Refuse("send error: ", refused->error, session);
  }
}

void WSInternalConn::OnQuiet(void* self) {
  static_cast<WSInternalConn*>(self)->wake_.try_send(boost::system::error_code{});
}

asio::awaitable<void> WSInternalConn::WriteLoop() {
  // The loop waits on wake_ alone: visitor messages, backlog pages, control
  // frames, the quiet moment and the end of reading all poke it.
  Board.AddBackend(&wake_);
  if (events_) Board.AddEventListener(events_.get());
  struct Unlist {
    Switchboard& board;
    AsyncSignal* wake;
    EventInbox* events;
    ~Unlist() {
      if (events != nullptr) board.RemoveEventListener(events);
      board.RemoveBackend(wake);
    }
  } unlist{Board, &wake_, events_.get()};
  // A message taken but not written goes back where it came from, for the
  // next backend; it is still waiting in the database too.
  Switchboard::Taken unsent;
  bool close_socket = true;

  while (true) {
    // What the connection asks for goes first: a pong, the answer to a
    // close, a ping.
    if (std::optional<WSEventConn::ControlFrame> control = Conn->TakeControlFrame()) {
      if (auto err = co_await Conn->WriteControl(*control)) {
        if (!err->QuietWriteEnd()) {
          PrintLine((control->opcode == WSOpcode::kPing ? "ping error: " : "write error: ") + err->text);
        }
        break;
      }
      if (control->last) break;
      continue;
    }
    if (reading_ended_) break;
    if (going_away_) {
      const steady_clock::time_point quiet_at = last_traffic_ + Conn->Behavior().quiet_before_close;
      if (steady_clock::now() < quiet_at) {
        Conn->Wheel().Schedule(quiet_, quiet_at, shared_from_this());
        co_await wake_.async_receive(asio::use_awaitable);
        continue;
      }
      const CloseRule rule = RuleFor(CloseWhy::kShutdown);
      if (auto err = co_await Conn->WriteClose(rule.code, rule.reason)) {
        if (!err->QuietWriteEnd()) PrintLine("write error: " + err->text);
      } else {
        // The backend's answer, or the deadline, closes the socket.
        close_socket = false;
      }
      break;
    }
    // Events are small and timely: they go ahead of visitor messages.
    if (events_) {
      if (std::optional<std::string> event = events_->TryPop()) {
        if (auto err = co_await Conn->WriteMessage(*event)) {
          if (!err->QuietWriteEnd()) PrintLine("write error: " + err->text);
          break;
        }
        continue;
      }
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
    if (auto err = co_await Conn->WriteMessage(*text)) {
      if (!err->QuietWriteEnd()) PrintLine("write error: " + err->text);
      break;
    }
    // Handed over: written to a backend's socket counts as delivered.
    last_traffic_ = steady_clock::now();
    Board.Handed(*unsent.message);
    unsent = {};
  }
  quiet_.Cancel();
  if (close_socket) Conn->Close();
  Board.Untaken(std::move(unsent));
}

void ServeBackendChannel(Switchboard& board, std::shared_ptr<WSEventConn> conn, std::string_view target) {
  std::make_shared<WSInternalConn>(board, std::move(conn), WantsEvents(target))->Start();
}

}  // namespace quorvel
