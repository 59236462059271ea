#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/net/fifo.hpp"
#include "server/net/out_queue.hpp"
#include "server/net/ws_event_conn.hpp"
#include "server/relay/connection_set.hpp"
#include "server/relay/operator_desk.hpp"

namespace quorvel {

class Switchboard;

// One operator's console page on the console channel (/console/ws): an
// adapter between the page's frames (console_frames.hpp) and the
// switchboard's console verbs. The page's requests are handled one at a
// time, in order; what the relay tells it is queued by the desk from any
// thread and written by the connection's write loop.
//
// The connection was admitted under a console sign-in (the cookie, the
// page's origin and its CSRF token were checked before the upgrade). It
// lives only as long as that sign-in: each request of the page counts as
// the sign-in's use and is refused once it has ended, a sign-out ends the
// connection at once, and a timeout ends it within kSignInCheck.
//
// Its queue is bounded (kMaxQueued frames, kMaxQueuedBytes bytes): a page
// that does not read what it is sent is closed, and reconnecting brings it
// everything afresh.
class WSConsoleConn : public std::enable_shared_from_this<WSConsoleConn>,
                      public WSEventConn::Owner,
                      public ConsoleLink {
 public:
  static constexpr size_t kMaxQueued = 4096;
  static constexpr size_t kMaxQueuedBytes = 8 << 20;
  static constexpr std::chrono::seconds kSignInCheck{10};

  // `signed_in(touch)`: whether the sign-in is still live, its idle time
  // restarted when `touch`.
  WSConsoleConn(Switchboard& board, std::shared_ptr<WSEventConn> conn, std::string name, std::string sign_in,
                std::function<bool(bool touch)> signed_in);

  // Starts reading and the write loop; the connection lives until both end.
  void Start();

  void Send(std::string frame) override;
  std::optional<Uuid> Watching() const override;
  const std::string& SignIn() const override { return sign_in_; }
  void SignedOut() override;

 private:
  void OnMessage(std::string text) override;
  void OnReadEnd(WSError why) override;
  void OnWriteWanted() override;

  boost::asio::awaitable<void> Handle(std::string text);
  boost::asio::awaitable<void> WriteLoop();
  // Asks the write loop to end with a close frame (the first asked counts).
  void EndWith(uint16_t code, std::string reason);
  void Wake() { wake_.try_send(boost::system::error_code{}); }
  void Fail(std::exception_ptr fault);
  static void OnCheckDue(void* self);

  Switchboard& board_;
  std::shared_ptr<WSEventConn> conn_;
  const std::string name_;
  const std::string sign_in_;
  std::function<bool(bool)> signed_in_;
  AsyncSignal wake_;
  ConnectionSet::Membership membership_;
  TimerWheel::Entry check_{this, &OnCheckDue};

  mutable std::mutex mu_;
  Fifo<std::string> queued_;
  size_t queued_bytes_ = 0;
  std::optional<Uuid> watching_;
  std::optional<std::pair<uint16_t, std::string>> close_;
  bool reading_ended_ = false;
};

// Starts a console connection upgraded on the internal listener.
void ServeConsoleChannel(Switchboard& board, std::shared_ptr<WSEventConn> conn, std::string name,
                         std::string sign_in, std::function<bool(bool touch)> signed_in);

}  // namespace quorvel
