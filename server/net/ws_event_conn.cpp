#include "server/net/ws_event_conn.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "server/net/lingering_close.hpp"
#include "server/net/ws_conn.hpp"

namespace quorvel {

namespace asio = boost::asio;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kScratch = 64 * 1024;
// Reads in one turn before the connection lets the loop's other handlers
// run: a peer that sends without pause (pings, say) takes its share of the
// thread, not all of it.
constexpr int kReadsPerTurn = 4;

constexpr uint8_t kText = 0x1;
constexpr uint8_t kClose = 0x8;
constexpr uint8_t kPing = 0x9;
constexpr uint8_t kPong = 0xA;

// A server frame's header: final, unmasked.
std::string FrameHeader(uint8_t opcode, uint64_t length) {
  std::string h(1, static_cast<char>(0x80 | opcode));
  if (length < 126) {
    h += static_cast<char>(length);
  } else if (length <= 0xFFFF) {
    h += static_cast<char>(126);
    for (int shift = 8; shift >= 0; shift -= 8) h += static_cast<char>(length >> shift & 0xFF);
  } else {
    h += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) h += static_cast<char>(length >> shift & 0xFF);
  }
  return h;
}

std::string ControlBytes(uint8_t opcode, std::string_view payload) {
  return FrameHeader(opcode, payload.size()) + std::string(payload);
}

// A close frame's payload: the code, and the reason cut to what fits.
std::string ClosePayload(int code, std::string_view reason) {
  std::string p{static_cast<char>(code >> 8 & 0xFF), static_cast<char>(code & 0xFF)};
  p += reason.substr(0, 123);
  return p;
}

}  // namespace

WSEventConn::WSEventConn(asio::ip::tcp::socket socket, std::string remote_addr, uint64_t read_limit,
                         Traffic* traffic)
    : socket_(std::move(socket)),
      wheel_(LoopWheel(socket_.get_executor())),
      remote_addr_(std::move(remote_addr)),
      traffic_(traffic),
      parser_(read_limit) {
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
}

WSEventConn::~WSEventConn() = default;

std::string WSEventConn::LocalAddr() const {
  boost::system::error_code ec;
  const auto endpoint = socket_.local_endpoint(ec);
  return ec ? std::string() : EndpointText(endpoint);
}

void WSEventConn::Arm(TimerWheel::Entry& entry, Clock::time_point at) {
  wheel_.Schedule(entry, at, shared_from_this());
}

void WSEventConn::StartReading(const std::shared_ptr<Owner>& owner) {
  owner_ = owner;
  ArmRead();
}

void WSEventConn::ArmRead() {
  if (waiting_ || read_ended_) return;
  waiting_ = true;
  // The wait keeps both: an idle visitor is held by nothing else.
  socket_.async_wait(asio::ip::tcp::socket::wait_read,
                     [self = shared_from_this(), owner = owner_.lock()](const boost::system::error_code& ec) {
                       self->OnReadable(ec);
                     });
}

void WSEventConn::OnReadable(const boost::system::error_code& ec) {
  waiting_ = false;
  if (read_ended_) return;
  if (ec) return EndRead(Failure(ec, "read", read_timed_out_));
  if (!paused_) ReadAvailable();
}

void WSEventConn::ReadAvailable() {
  // One buffer per loop: bytes stay in it only until they are parsed.
  thread_local std::array<uint8_t, kScratch> scratch;
  const auto self = shared_from_this();
  for (int reads = 0; !read_ended_ && !paused_; ++reads) {
    if (closed_) return EndRead(Failure(asio::error::operation_aborted, "read", read_timed_out_));
    if (reads == kReadsPerTurn) {
      waiting_ = true;
      asio::post(socket_.get_executor(), [self] {
        self->waiting_ = false;
        if (!self->paused_) self->ReadAvailable();
      });
      return;
    }
    boost::system::error_code ec;
    const size_t n = socket_.read_some(asio::buffer(scratch), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return ArmRead();
    if (ec) return EndRead(Failure(ec, "read", read_timed_out_));
    if (!Consume(scratch.data(), n)) return;
  }
}

bool WSEventConn::Consume(const uint8_t* data, size_t size) {
  while (size > 0 && !read_ended_) {
    WSFrameEvent event;
    const size_t used = parser_.Feed({data, size}, event);
    data += used;
    size -= used;
    switch (event.kind) {
      case WSFrameEvent::Kind::kNone:
        break;
      case WSFrameEvent::Kind::kPing:
        if (!close_sent_) QueueControl({ControlBytes(kPong, event.payload), false});
        break;
      case WSFrameEvent::Kind::kPong:
        if (const auto owner = owner_.lock()) owner->OnPong();
        break;
      case WSFrameEvent::Kind::kClose: {
        std::string text = CloseText(event.close_code, event.payload);
        if (closing_here_) {
          // The peer answered this side's close: the handshake is done.
          EndRead(WSError{std::move(text), event.close_code, false, true});
          Close();
          return false;
        }
        // Answered with the peer's own code, or with none when it sent none.
        const std::string payload =
            event.close_code == 1005 ? std::string() : ClosePayload(event.close_code, "");
        QueueControl({ControlBytes(kClose, payload), true});
        close_sent_ = true;
        EndRead(WSError{std::move(text), event.close_code});
        return false;
      }
      case WSFrameEvent::Kind::kFailed:
        if (!close_sent_) {
          QueueControl({ControlBytes(kClose, ClosePayload(event.close_code, "")), true});
          close_sent_ = true;
        }
        EndRead(WSError{"websocket: read: " + std::string(event.error), 0});
        return false;
      case WSFrameEvent::Kind::kOverBudget:
        if (const auto owner = owner_.lock()) owner->OnOverBudget();
        EndRead(WSError{"websocket: read: " + std::string(event.error), 0, false, true});
        return false;
      case WSFrameEvent::Kind::kMessage:
        if (traffic_) traffic_->Received.Add(event.payload.size());
        unread_.assign(reinterpret_cast<const char*>(data), size);
        paused_ = true;
        if (const auto owner = owner_.lock()) owner->OnMessage(std::move(event.payload));
        return false;
    }
  }
  return !read_ended_;
}

void WSEventConn::ResumeReading() {
  paused_ = false;
  if (read_ended_) return;
  const auto self = shared_from_this();
  if (!unread_.empty()) {
    const std::string bytes = std::move(unread_);
    unread_ = std::string();
    if (!Consume(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) return;
  }
  ReadAvailable();
}

void WSEventConn::EndRead(WSError why) {
  if (read_ended_) return;
  read_ended_ = true;
  unread_ = std::string();
  parser_.Stop();
  read_deadline_.Cancel();
  const std::shared_ptr<Owner> owner = owner_.lock();
  owner_.reset();
  if (owner) owner->OnReadEnd(std::move(why));
}

void WSEventConn::SetReadDeadline(Clock::time_point deadline) {
  if (read_ended_ || closed_) return;
  Arm(read_deadline_, deadline);
}

void WSEventConn::QueueControl(ControlFrame frame) {
  if (closed_) return;
  if (frame.last) {
    close_answer_ = std::move(frame);
  } else {
    pong_ = std::move(frame);
  }
  if (const auto owner = owner_.lock()) {
    owner->OnWriteWanted();
  } else if (close_answer_) {
    // Nobody writes any more: the close goes without an answer.
    Close();
  }
}

std::optional<WSEventConn::ControlFrame> WSEventConn::TakeControlFrame() {
  std::optional<ControlFrame> frame;
  if (pong_) {
    frame = std::move(pong_);
    pong_.reset();
  } else if (close_answer_) {
    frame = std::move(close_answer_);
    close_answer_.reset();
  }
  return frame;
}

WSError WSEventConn::Failure(const boost::system::error_code& ec, std::string_view op, bool timed_out) const {
  WSError failure = SocketFailure(ec, op, timed_out, LocalAddr(), remote_addr_);
  if (!timed_out) failure.closed_here = closing_here_;
  return failure;
}

asio::awaitable<std::optional<WSError>> WSEventConn::Write(std::string_view header, std::string_view payload,
                                                           Clock::time_point deadline) {
  const auto self = shared_from_this();
  if (closed_) co_return Failure(asio::error::operation_aborted, "write", write_timed_out_);
  Arm(write_deadline_, deadline);
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(header.data(), header.size()),
                                                  asio::buffer(payload.data(), payload.size())};
  auto [ec, n] = co_await asio::async_write(socket_, buffers, kTuple);
  write_deadline_.Cancel();
  if (ec) co_return Failure(ec, "write", write_timed_out_);
  co_return std::nullopt;
}

asio::awaitable<std::optional<WSError>> WSEventConn::WriteMessage(std::string_view text, Clock::time_point deadline) {
  const std::string header = FrameHeader(kText, text.size());
  if (auto err = co_await Write(header, text, deadline)) co_return err;
  if (traffic_) traffic_->Sent.Add(text.size());
  co_return std::nullopt;
}

asio::awaitable<std::optional<WSError>> WSEventConn::WritePing(Clock::time_point deadline) {
  co_return co_await Write(ControlBytes(kPing, ""), {}, deadline);
}

asio::awaitable<std::optional<WSError>> WSEventConn::WriteControl(const ControlFrame& frame,
                                                                  Clock::time_point deadline) {
  auto err = co_await Write(frame.bytes, {}, deadline);
  if (frame.last) Close();
  co_return err;
}

asio::awaitable<std::optional<WSError>> WSEventConn::WriteClose(int code, std::string_view reason,
                                                                Clock::time_point deadline) {
  closing_here_ = true;
  close_sent_ = true;
  if (auto err = co_await Write(ControlBytes(kClose, ClosePayload(code, reason)), {}, deadline)) co_return err;
  // The peer's answer ends it; a peer that never answers is closed on.
  if (read_ended_) {
    Close();
  } else {
    CloseNoLaterThan(deadline);
  }
  co_return std::nullopt;
}

void WSEventConn::Close() {
  if (closed_) return;
  closed_ = true;
  const auto self = shared_from_this();
  read_deadline_.Cancel();
  write_deadline_.Cancel();
  close_deadline_.Cancel();
  pong_.reset();
  close_answer_.reset();
  CloseLingering(socket_);
}

void WSEventConn::CloseNoLaterThan(Clock::time_point at) {
  if (closed_) return;
  if (!close_deadline_.Armed() || close_deadline_.Due() > at) Arm(close_deadline_, at);
}

void WSEventConn::CloseBy(Clock::time_point at) {
  asio::post(socket_.get_executor(), [self = shared_from_this(), at] { self->CloseNoLaterThan(at); });
}

void WSEventConn::OnReadDeadline(void* self) {
  auto* conn = static_cast<WSEventConn*>(self);
  conn->read_timed_out_ = true;
  if (conn->paused_) {
    // Noticed when reading resumes.
    boost::system::error_code ec;
    conn->socket_.shutdown(asio::ip::tcp::socket::shutdown_receive, ec);
    return;
  }
  conn->EndRead(conn->Failure({}, "read", true));
  // Writes (texts still to go out) are left alone; what the owner does next
  // closes the socket.
}

void WSEventConn::OnWriteDeadline(void* self) {
  auto* conn = static_cast<WSEventConn*>(self);
  conn->write_timed_out_ = true;
  conn->Close();
}

void WSEventConn::OnCloseDeadline(void* self) {
  auto* conn = static_cast<WSEventConn*>(self);
  conn->Close();
}

}  // namespace quorvel
