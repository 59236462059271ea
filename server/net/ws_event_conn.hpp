#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/net/timer_wheel.hpp"
#include "server/net/traffic.hpp"
#include "server/net/ws_behavior.hpp"
#include "server/net/ws_error.hpp"
#include "server/net/ws_frame_parser.hpp"
#include "server/net/ws_protocol.hpp"

namespace quorvel {

// An upgraded WebSocket connection driven by events: the one connection
// type of both channels, many mostly idle visitors and a few busy backends
// alike. While idle it holds a readiness wait on its socket and entries in
// its loop's timer wheel, nothing else: no read with a buffer pending, no
// suspended coroutine, no timer of its own. Bytes are read when they are
// there, into the loop's scratch buffer, and a message is gathered only
// while it arrives.
//
// What its channel's WSBehavior says, it does by itself: the bound on
// messages, the pings, the read deadline that only pongs move, the deadline
// of each write, the lingering close. Everything runs on the socket's
// executor, a strand of a loop run by one thread. The owner hears of
// messages one at a time (reading pauses until it resumes it), of a peer
// over its frame budget (every frame is charged as it is parsed, and such a
// peer is read no more), and of the end of reading; the owner's writer is
// the only one to write, and it sends the control frames that the
// connection asks for (pongs, pings, the answer to a close) before anything
// else.
class WSEventConn : public std::enable_shared_from_this<WSEventConn> {
 public:
  using Clock = std::chrono::steady_clock;

  class Owner {
   public:
    virtual ~Owner() = default;
    // One whole message, text or binary; no other comes before
    // ResumeReading.
    virtual void OnMessage(std::string text) = 0;
    // Reading is over: the peer closed, broke a rule, left, or missed the
    // read deadline. Comes once.
    virtual void OnReadEnd(WSError why) = 0;
    // A control frame waits: the writer is to run.
    virtual void OnWriteWanted() = 0;
    // The frame budget refused a frame: reading ends next, quietly, and the
    // owner says why to the peer.
    virtual void OnOverBudget() {}
  };

  // A frame that the connection asks the writer to send.
  struct ControlFrame {
    WSOpcode opcode = WSOpcode::kPong;
    std::string bytes;
    // The connection is done once it has gone: the socket is closed.
    bool last = false;
  };

  WSEventConn(boost::asio::ip::tcp::socket socket, std::string remote_addr, const WSBehavior& behavior,
              Traffic* traffic);
  ~WSEventConn();

  boost::asio::ip::tcp::socket::executor_type get_executor() { return socket_.get_executor(); }
  const std::string& RemoteAddr() const { return remote_addr_; }
  const WSBehavior& Behavior() const { return behavior_; }
  // The timer wheel of the connection's loop, for its owner's deadlines too.
  TimerWheel& Wheel() { return wheel_; }
  std::string LocalAddr() const;

  // Before reading starts. Every frame the peer sends is charged to
  // `budget` where it is parsed; once one is refused the peer's input is no
  // longer read at all (what it sends waits in the socket until the close).
  void SetFrameBudget(WSFrameParser::FrameBudget budget) { parser_.SetFrameBudget(std::move(budget)); }
  // Before reading starts: messages under way take their bytes of `room`,
  // shared with other connections (see WSFrameParser::ShareRoom).
  void ShareRoom(UnfinishedBytes* room) { parser_.ShareRoom(room); }

  // Starts reading for `owner`, who is kept by the reading that is under way
  // (a wait on the socket) until reading ends, and starts the pings and the
  // read deadline.
  void StartReading(const std::shared_ptr<Owner>& owner);
  // The owner is done with the last message: reading goes on.
  void ResumeReading();

  // Writer side. One write at a time, each within the write deadline.
  std::optional<ControlFrame> TakeControlFrame();
  // One text frame.
  boost::asio::awaitable<std::optional<WSError>> WriteMessage(std::string_view text);
  boost::asio::awaitable<std::optional<WSError>> WriteControl(const ControlFrame& frame);
  // Starts the closing handshake: the close frame goes out, and the peer's
  // answer, which reading takes in, ends the connection; the write deadline
  // bounds both, closing the socket when it passes.
  boost::asio::awaitable<std::optional<WSError>> WriteClose(uint16_t code, std::string_view reason);
  // A close frame went out or is queued: no more data frames.
  bool CloseSent() const { return close_sent_; }

  // Closes the socket at once, without a close frame.
  void Close();
  // Closes the socket at `at` unless it has closed by then. Safe from any
  // thread.
  void CloseBy(Clock::time_point at);

 private:
  void ArmRead();
  void OnReadable(const boost::system::error_code& ec);
  void ReadAvailable();
  // Feeds the parser; false once reading has paused or ended.
  bool Consume(const uint8_t* data, size_t size);
  void EndRead(WSError why);
  void QueueControl(ControlFrame frame);
  WSError Failure(const boost::system::error_code& ec, std::string_view op, bool timed_out) const;
  boost::asio::awaitable<std::optional<WSError>> Write(std::string_view header, std::string_view payload,
                                                       Clock::time_point deadline);

  // Arms an entry, which keeps the connection while armed: the wheel holds
  // it by address.
  void Arm(TimerWheel::Entry& entry, Clock::time_point at);
  // An earlier close deadline stands.
  void CloseNoLaterThan(Clock::time_point at);
  static void OnReadDeadline(void* self);
  static void OnWriteDeadline(void* self);
  static void OnCloseDeadline(void* self);
  static void OnPingDue(void* self);

  boost::asio::ip::tcp::socket socket_;
  // Looked up once: finding the loop's wheel takes the loop's service lock.
  TimerWheel& wheel_;
  std::string remote_addr_;
  const WSBehavior behavior_;
  Traffic* traffic_;
  // Kept alive by what is under way for it, never by the connection: the
  // owner holds the connection.
  std::weak_ptr<Owner> owner_;
  WSFrameParser parser_;
  // Bytes read after a message that was handed over, until reading resumes.
  std::string unread_;
  // Control frames waiting for the writer, sent in this order; a later
  // ping's pong replaces an earlier one, and a ping still waiting when the
  // next is due stays the one.
  std::optional<ControlFrame> pong_;
  std::optional<ControlFrame> close_answer_;
  std::optional<ControlFrame> ping_;
  TimerWheel::Entry read_deadline_{this, &OnReadDeadline};
  TimerWheel::Entry write_deadline_{this, &OnWriteDeadline};
  TimerWheel::Entry close_deadline_{this, &OnCloseDeadline};
  TimerWheel::Entry ping_due_{this, &OnPingDue};
  bool waiting_ = false;  // a readiness wait is armed
  bool paused_ = false;   // a message is with the owner
  bool read_ended_ = false;
  bool read_timed_out_ = false;
  bool write_timed_out_ = false;
  bool close_sent_ = false;
  bool closing_here_ = false;
  bool closed_ = false;
};

}  // namespace quorvel
