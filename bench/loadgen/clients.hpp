#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/object.hpp>

#include "core/error.hpp"
#include "core/p256_key.hpp"
#include "core/session.hpp"

namespace quorvel::bench {

using WsStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// Opens a WebSocket to 127.0.0.1:port from the given local address (spread
// over 127.0.0.0/8 so that many short connections do not run out of ports).
// The i-th of the local addresses ConnectWs spreads connections over.
boost::asio::ip::address_v4 LocalAddress(uint64_t i);

boost::asio::awaitable<Status> ConnectWs(WsStream& ws, uint16_t port, boost::asio::ip::address_v4 local,
                                         const std::string& target = "/ws");

// A frame a visitor received, opened: a reply, a delta of a streamed reply,
// or a plain line (typing).
struct ReceivedFrame {
  enum class Kind { kReply, kDelta, kLine };
  Kind kind = Kind::kReply;
  // The opened content, or the line.
  std::string text;
  // The stream's tag: on its deltas, and on its final reply.
  std::string stream;
  // A delta that holds the whole text so far rather than what follows it.
  bool replace = false;
  uint64_t seq_num = 0;
};

// A visitor: the browser's side of the visitor channel, built on the
// project's own crypto core.
class Visitor {
 public:
  explicit Visitor(boost::asio::any_io_executor executor) : ws_(std::move(executor)) {}

  boost::asio::awaitable<Status> Connect(uint16_t port, boost::asio::ip::address_v4 local);
  // Sends "/features:<names>", which must come before the handshake.
  boost::asio::awaitable<Status> AskFeatures(const std::string& names);
  // "/create:" when resume_id is empty, else "/open:<id>:"; reads the session
  // line and derives the key.
  boost::asio::awaitable<Status> Handshake(const std::string& resume_id = "");
  // Seals and sends one message with the next sequence number.
  boost::asio::awaitable<Status> Send(const std::string& text);
  // The next message frame, opened.
  boost::asio::awaitable<Result<std::string>> Receive();
  // The next frame of any kind, opened.
  boost::asio::awaitable<Result<ReceivedFrame>> ReceiveFrame();
  // Reads until the connection ends (answering pings meanwhile); returns how
  // it ended.
  boost::asio::awaitable<boost::system::error_code> Hold();
  boost::asio::awaitable<void> Close();

  const std::string& SessionId() const { return session_id_; }

 private:
  // Opens a reply frame with the session's key.
  Result<ReceivedFrame> OpenReply(const boost::json::object& frame);

  WsStream ws_;
  boost::beast::flat_buffer buffer_;
  std::shared_ptr<Session> session_;
  std::string session_id_;
  uint64_t seq_ = 0;
};

// A backend that answers every visitor message with its own content.
boost::asio::awaitable<void> RunEchoBackend(uint16_t internal_port);

// Visitor messages that begin with this get a streamed reply from
// RunStreamingBackend.
constexpr std::string_view kStreamRequest = "stream ";

// A backend that answers a visitor message beginning with kStreamRequest
// with `deltas` delta frames and the final frame whose content is their
// concatenation, and any other with its own content. With `events` it
// connects to /ws?events=1 and counts the delivered events in `delivered`.
boost::asio::awaitable<void> RunStreamingBackend(uint16_t internal_port, int deltas, bool events,
                                                 std::atomic<int64_t>& delivered);

}  // namespace quorvel::bench
