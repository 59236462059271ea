/*
 * Runs one operator's console connection: requests from the page go to the switchboard, and frames
 * for the page wait in a bounded queue. Start launches the write loop, which does all the writing
 * to the socket, and then begins reading; each text message is handled in a coroutine of its own.
 * Send, EndWith and OnReadEnd only change state under mu_ and wake the loop. The first reason to
 * close is kept in close_ and later ones are ignored. The loop also enters the console at the
 * switchboard and takes it off when it ends.
 */
#include "server/relay/ws_console_conn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/net/http_session.hpp"
#include "server/relay/close_policy.hpp"
#include "server/relay/console_frames.hpp"
#include "server/relay/switchboard.hpp"

namespace quorvel {

namespace asio = boost::asio;

// The wake-up channel has room for one: a single wake-up is enough, since the loop looks at all
// the shared state again after it.
WSConsoleConn::WSConsoleConn(Switchboard& board, std::shared_ptr<WSEventConn> conn, std::string name,
                             std::string sign_in, std::function<bool(bool)> signed_in)
    : board_(board),
      conn_(std::move(conn)),
      name_(std::move(name)),
      sign_in_(std::move(sign_in)),
      signed_in_(std::move(signed_in)),
      wake_(conn_->get_executor(), 1) {}

void WSConsoleConn::Start() {
  board_.Logger().Info("console connected", "operator", name_, "remote_addr", conn_->RemoteAddr());
  // The callback holds a weak pointer, so being registered for a shutdown does not keep a finished
  // connection alive.
  membership_ = board_.Enter(ConnectionSet::Kind::kBackend, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      const CloseRule rule = RuleFor(CloseWhy::kShutdown);
      self->EndWith(rule.code, std::string(rule.reason));
    }
  });
  auto self = shared_from_this();
  asio::co_spawn(conn_->get_executor(), [self]() { return self->WriteLoop(); }, [self](std::exception_ptr fault) {
    if (fault) self->Fail(fault);
  });
  conn_->StartReading(self);
}

void WSConsoleConn::Fail(std::exception_ptr fault) {
  conn_->Close();
  ReportHandlerFault(conn_->RemoteAddr(), fault);
}

void WSConsoleConn::Send(std::string frame) {
  {
    std::lock_guard lock(mu_);
    if (close_) return;
    // A console that reads too slowly is closed instead of holding ever more memory. The queue is
    // emptied because the write loop sends queued frames before the close, which would otherwise
    // wait behind the whole backlog.
    if (queued_.size() >= kMaxQueued || queued_bytes_ + frame.size() > kMaxQueuedBytes) {
      const CloseRule rule = RuleFor(CloseWhy::kConsoleBehind);
      close_.emplace(rule.code, std::string(rule.reason));
      queued_ = {};
      queued_bytes_ = 0;
    } else {
      queued_bytes_ += frame.size();
      queued_.push_back(std::move(frame));
    }
  }
  // The desk calls from any thread: the wake-up is a channel, safe from all.
  Wake();
}

std::optional<Uuid> WSConsoleConn::Watching() const {
  std::lock_guard lock(mu_);
  return watching_;
}

void WSConsoleConn::EndWith(uint16_t code, std::string reason) {
  {
    std::lock_guard lock(mu_);
    // Frames already queued are still written before this close, but Send takes no new ones.
    if (!close_) close_.emplace(code, std::move(reason));
  }
  Wake();
}

void WSConsoleConn::SignedOut() {
  const CloseRule rule = RuleFor(CloseWhy::kSignedOut);
  EndWith(rule.code, std::string(rule.reason));
}

void WSConsoleConn::OnCheckDue(void* self) {
  auto* conn = static_cast<WSConsoleConn*>(self);
  // Asked with false, so the periodic check does not itself count as a use of the sign-in; Handle
  // asks with true. The check is scheduled again only while the sign-in holds.
  if (!conn->signed_in_(false)) {
    conn->SignedOut();
  } else {
    conn->conn_->Wheel().Schedule(conn->check_, std::chrono::steady_clock::now() + kSignInCheck,
                                  conn->shared_from_this());
  }
}

void WSConsoleConn::OnMessage(std::string text) {
  auto self = shared_from_this();
  asio::co_spawn(
      conn_->get_executor(), [self, text = std::move(text)]() mutable { return self->Handle(std::move(text)); },
      [self](std::exception_ptr fault) {
        if (fault) self->Fail(fault);
        // Reading resumes only here, once Handle has finished or failed.
        self->conn_->ResumeReading();
      });
}

void WSConsoleConn::OnReadEnd(WSError) {
  {
    std::lock_guard lock(mu_);
    reading_ended_ = true;
  }
  Wake();
}

void WSConsoleConn::OnWriteWanted() { Wake(); }

asio::awaitable<void> WSConsoleConn::Handle(std::string text) {
  // Every request is a use of the sign-in, and none outlives it.
  if (!signed_in_(true)) {
    SignedOut();
    co_return;
  }
  Result<ConsoleRequest> request = ReadConsoleRequest(text);
  if (!request) {
    board_.Logger().Warn("console request refused", "operator", name_, "error", request.Err());
    co_return;
  }
  const Uuid session = request->session;
  switch (request->kind) {
    case ConsoleRequest::Kind::kOpen:
    case ConsoleRequest::Kind::kOlder: {
      const bool older = request->kind == ConsoleRequest::Kind::kOlder;
      if (!older) {
        std::lock_guard lock(mu_);
        // Set before the history is read, so the console already counts as watching while the
        // store answers and a message filed meanwhile is not missed. Asking for older messages
        // leaves the watched conversation alone.
        watching_ = session;
      }
      std::optional<Uuid> before;
      if (older) before = request->before;
      Result<std::string> page = co_await board_.ConversationPage(session, before);
      if (!page) {
        board_.Logger().Error("console history not read", "session_id", session.String(), "error", page.Err());
        Send(RefusedFrame(session, "The conversation could not be read."));
        co_return;
      }
      Send(std::move(*page));
      co_return;
    }
    case ConsoleRequest::Kind::kReply: {
      if (std::optional<ReplyRefused> refused = co_await board_.OperatorReply(session, name_, std::move(request->text))) {
        board_.Logger().Warn("operator reply refused", "operator", name_, "session_id", session.String(), "error",
                             refused->error);
        Send(RefusedFrame(session, refused->why == ReplyRefused::Why::kUnknownSession
                                       ? "This conversation no longer exists."
                                       : "The reply was not stored; send it again."));
      }
      co_return;
    }
    case ConsoleRequest::Kind::kTyping:
      co_await board_.Typing(session, request->typing);
      co_return;
    case ConsoleRequest::Kind::kTakeOver:
    case ConsoleRequest::Kind::kHandBack: {
      const bool take = request->kind == ConsoleRequest::Kind::kTakeOver;
      if (!take && board_.HolderOf(session) != name_) {
        // Only the operator holding it hands it back; another takes it over.
        Send(RefusedFrame(session, "Only the operator who took this conversation over can hand it back."));
        co_return;
      }
      // Three outcomes: an error, false for a conversation that is gone, or true. On true no
      // answer is sent from here; the console sees the change in the list item that Hold marks.
      Result<bool> held = co_await board_.Hold(session, name_, take);
      if (!held) {
        board_.Logger().Error("console hold not stored", "session_id", session.String(), "error", held.Err());
        Send(RefusedFrame(session, "The change was not stored; try again."));
      } else if (!*held) {
        Send(RefusedFrame(session, "This conversation no longer exists."));
      }
      co_return;
    }
  }
}

asio::awaitable<void> WSConsoleConn::WriteLoop() {
  // Joined before the list is read, so a conversation that changes during the read is marked and
  // sent later.
  board_.ConsoleJoined(this);
  // The destructor takes the console off the switchboard on every way out, an exception included,
  // so no pointer to a finished connection stays behind.
  struct Unlist {
    Switchboard& board;
    ConsoleLink* link;
    ~Unlist() { board.ConsoleLeft(link); }
  } unlist{board_, this};
  conn_->Wheel().Schedule(check_, std::chrono::steady_clock::now() + kSignInCheck, shared_from_this());

  // Send only queues: these first frames go out once the loop below runs.
  Send(ReadyFrame(name_));
  if (Result<std::string> list = co_await board_.ConversationList()) {
    Send(std::move(*list));
  } else {
    board_.Logger().Error("console list not read", "error", list.Err());
  }

  bool close_socket = true;
  while (true) {
    // The order of each round matters: control frames first, then the end of reading, then one
    // queued frame, then the close. A steady stream of messages therefore cannot hold back a
    // control frame.
    if (std::optional<WSEventConn::ControlFrame> control = conn_->TakeControlFrame()) {
      // The write calls return an error when they fail, so a true result ends the loop.
      if (co_await conn_->WriteControl(*control) || control->last) break;
      continue;
    }
    std::optional<std::string> frame;
    std::optional<std::pair<uint16_t, std::string>> close;
    bool ended = false;
    {
      std::lock_guard lock(mu_);
      ended = reading_ended_;
      if (!queued_.empty()) {
        frame.emplace(std::move(queued_.front()));
        queued_.pop_front();
        queued_bytes_ -= frame->size();
      } else if (close_) {
        close = close_;
      }
    }
    // Once reading has ended, whatever is still queued is dropped, including the frame just taken.
    if (ended) break;
    if (frame) {
      if (co_await conn_->WriteMessage(*frame)) break;
      continue;
    }
    if (close) {
      // The page's answer, or the write deadline, closes the socket.
      if (!co_await conn_->WriteClose(close->first, close->second)) close_socket = false;
      break;
    }
    // Reached only when there was nothing to do. A wake-up given after the state was read stays in
    // the channel, so this wait returns at once.
    co_await wake_.async_receive(asio::use_awaitable);
  }
  // The sign-in check must not go on for a connection that has ended.
  check_.Cancel();
  if (close_socket) conn_->Close();
  board_.Logger().Info("console disconnected", "operator", name_, "remote_addr", conn_->RemoteAddr());
}

void ServeConsoleChannel(Switchboard& board, std::shared_ptr<WSEventConn> conn, std::string name,
                         std::string sign_in, std::function<bool(bool touch)> signed_in) {
  // The object must be owned by a shared_ptr, as Start uses shared_from_this. The pointer made
  // here goes away at once; the write loop's own copy keeps the connection alive.
  std::make_shared<WSConsoleConn>(board, std::move(conn), std::move(name), std::move(sign_in),
                                  std::move(signed_in))
      ->Start();
}

}  // namespace quorvel
