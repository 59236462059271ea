#include "server/net/ws_event_conn.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "server/net/endpoint_text.hpp"
#include "server/net/lingering_close.hpp"

namespace quorvel {

namespace asio = boost::asio;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kScratch = 64 * 1024;
// Reads in one turn before the connection lets the loop's other handlers
// run: a peer that sends without pause (pings, say) takes its share of the
// thread, not all of it.
constexpr int kReadsPerTurn = 4;

// A server frame's header: final, unmasked.
std::string FrameHeader(WSOpcode opcode, uint64_t length) {
  std::string h(1, static_cast<char>(0x80 | static_cast<uint8_t>(opcode)));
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

WSEventConn::ControlFrame Control(WSOpcode opcode, std::string_view payload, bool last = false) {
  return {opcode, FrameHeader(opcode, payload.size()) + std::string(payload), last};
}

// A close frame's payload: the code, and the reason cut to what fits.
std::string ClosePayload(uint16_t code, std::string_view reason) {
  std::string p{static_cast<char>(code >> 8 & 0xFF), static_cast<char>(code & 0xFF)};
  p += reason.substr(0, 123);
  return p;
}

}  // namespace

WSEventConn::WSEventConn(asio::ip::tcp::socket socket, std::string remote_addr, const WSBehavior& behavior,
                         Traffic* traffic)
    : socket_(std::move(socket)),
      wheel_(LoopWheel(socket_.get_executor())),
      remote_addr_(std::move(remote_addr)),
      behavior_(behavior),
      traffic_(traffic),
      parser_(behavior.max_message) {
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
  const Clock::time_point now = Clock::now();
  // Dropped unless its pongs keep coming.
  Arm(read_deadline_, now + behavior_.idle_timeout);
  Arm(ping_due_, now + behavior_.ping_interval);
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
      // Keeps the owner too, as the wait on the socket does.
      asio::post(socket_.get_executor(), [self, owner = owner_.lock()] {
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
        if (!close_sent_) QueueControl(Control(WSOpcode::kPong, event.payload));
        break;
      case WSFrameEvent::Kind::kPong:
        // Only pongs move the read deadline.
        if (!closed_) Arm(read_deadline_, Clock::now() + behavior_.idle_timeout);
        break;
      case WSFrameEvent::Kind::kClose: {
        const auto code = static_cast<uint16_t>(event.close_code);
        WSError closed = PeerClosed(code, event.payload);
        if (closing_here_) {
          // The peer answered this side's close: the handshake is done.
          closed.closed_here = true;
          EndRead(std::move(closed));
          Close();
          return false;
        }
        // Answered with the peer's own code, or with none when it sent none.
        const std::string payload = code == WSClose::kNoStatus ? std::string() : ClosePayload(code, "");
        QueueControl(Control(WSOpcode::kClose, payload, true));
        close_sent_ = true;
        EndRead(std::move(closed));
        return false;
      }
      case WSFrameEvent::Kind::kFailed: {
        const auto code = static_cast<uint16_t>(event.close_code);
        if (!close_sent_) {
          QueueControl(Control(WSOpcode::kClose, ClosePayload(code, ""), true));
          close_sent_ = true;
        }
        EndRead(WSError{.kind = WSError::Kind::kViolation,
                        .text = "websocket: read: " + std::string(event.error),
                        .close_code = code});
        return false;
      }
      case WSFrameEvent::Kind::kOverBudget:
        if (const auto owner = owner_.lock()) owner->OnOverBudget();
        EndRead(WSError{.kind = WSError::Kind::kViolation,
                        .text = "websocket: read: " + std::string(event.error),
                        .close_code = WSClose::kPolicy,
                        .closed_here = true});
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
  // Closed meanwhile: what was read after the message is not handed on.
  if (closed_) return EndRead(Failure(asio::error::operation_aborted, "read", read_timed_out_));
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
  // The owner stays known: its writer may still have texts to send, and
  // pings to send between them.
  if (const std::shared_ptr<Owner> owner = owner_.lock()) owner->OnReadEnd(std::move(why));
}

void WSEventConn::QueueControl(ControlFrame frame) {
  if (closed_) return;
  switch (frame.opcode) {
    case WSOpcode::kPing:
      if (!ping_) ping_ = std::move(frame);
      break;
    case WSOpcode::kClose:
      close_answer_ = std::move(frame);
      break;
    default:
      pong_ = std::move(frame);
      break;
  }
  if (const auto owner = owner_.lock()) {
    owner->OnWriteWanted();
  } else {
    // Nobody writes any more: a close goes without an answer.
    Close();
  }
}

std::optional<WSEventConn::ControlFrame> WSEventConn::TakeControlFrame() {
  std::optional<ControlFrame> frame;
  for (std::optional<ControlFrame>* waiting : {&pong_, &close_answer_, &ping_}) {
    if (!*waiting) continue;
    frame = std::move(*waiting);
    waiting->reset();
    break;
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

asio::awaitable<std::optional<WSError>> WSEventConn::WriteMessage(std::string_view text) {
  const std::string header = FrameHeader(WSOpcode::kText, text.size());
  if (auto err = co_await Write(header, text, Clock::now() + behavior_.write_timeout)) co_return err;
  if (traffic_) traffic_->Sent.Add(text.size());
  co_return std::nullopt;
}

asio::awaitable<std::optional<WSError>> WSEventConn::WriteControl(const ControlFrame& frame) {
  auto err = co_await Write(frame.bytes, {}, Clock::now() + behavior_.write_timeout);
  if (frame.last) Close();
  co_return err;
}

asio::awaitable<std::optional<WSError>> WSEventConn::WriteClose(uint16_t code, std::string_view reason) {
  closing_here_ = true;
  close_sent_ = true;
  const Clock::time_point deadline = Clock::now() + behavior_.write_timeout;
  const ControlFrame close = Control(WSOpcode::kClose, ClosePayload(code, reason), true);
  if (auto err = co_await Write(close.bytes, {}, deadline)) co_return err;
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
  ping_due_.Cancel();
  pong_.reset();
  close_answer_.reset();
  ping_.reset();
  CloseLingering(socket_, behavior_.linger_time, behavior_.linger_bytes);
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

void WSEventConn::OnPingDue(void* self) {
  auto* conn = static_cast<WSEventConn*>(self);
  // Pings stop with the connection, and once a close has gone: no frame but
  // the close's answer is due from the peer then.
  if (conn->closed_ || conn->close_sent_) return;
  conn->Arm(conn->ping_due_, Clock::now() + conn->behavior_.ping_interval);
  conn->QueueControl(Control(WSOpcode::kPing, ""));
}

}  // namespace quorvel
