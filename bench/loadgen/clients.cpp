/*
 * Plays both ends of a relay under load: a visitor that agrees on a key, seals what it sends and
 * opens what it gets, and backends that answer over the internal port. Connections go through
 * ConnectWs; a Visitor must then finish Handshake before Send, Receive or ReceiveFrame, since that
 * sets session_, which holds the key, and seq_, the last number used. A Visitor's reads share
 * buffer_, so only one may be pending at a time. Network failures come back as values or quietly
 * end a backend's loop.
 */
#include "clients.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "core/base64.hpp"
#include "core/hex.hpp"
#include "core/hkdf.hpp"
#include "core/json_writer.hpp"
#include "core/message.hpp"
#include "core/sealed_text.hpp"
#include "server/relay/frame_reader.hpp"

namespace quorvel::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
// Each await yields its error code as the first tuple element instead of throwing, so a dropped
// connection is an ordinary result here.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::ip::address_v4 LocalAddress(uint64_t i) { return asio::ip::address_v4(0x7F000002 + static_cast<uint32_t>(i % 250)); }

asio::awaitable<Status> ConnectWs(WsStream& ws, uint16_t port, asio::ip::address_v4 local, const std::string& target) {
  auto& socket = beast::get_lowest_layer(ws).socket();
  boost::system::error_code ec;
  socket.open(asio::ip::tcp::v4(), ec);
  // Port 0 lets the kernel pick a free port on that address. bind needs an open socket, so it
  // cannot be left to async_connect to open it.
  if (!ec) socket.bind({local, 0}, ec);
  if (ec) co_return Error("bind: " + ec.message());
  auto [connect_ec] = co_await socket.async_connect({asio::ip::make_address_v4("127.0.0.1"), port}, kTuple);
  if (connect_ec) co_return Error("connect: " + connect_ec.message());
  socket.set_option(asio::ip::tcp::no_delay(true));
  // No handshake or idle timeout and no keep-alive pings, so a connection that is merely held is
  // not closed by the client's own timers.
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  auto [hs_ec] = co_await ws.async_handshake("127.0.0.1:" + std::to_string(port), target, kTuple);
  if (hs_ec) co_return Error("handshake: " + hs_ec.message());
  co_return std::nullopt;
}

asio::awaitable<Status> Visitor::Connect(uint16_t port, asio::ip::address_v4 local) {
  co_return co_await ConnectWs(ws_, port, local);
}

asio::awaitable<Status> Visitor::AskFeatures(const std::string& names) {
  auto [ec, n] = co_await ws_.async_write(asio::buffer("/features:" + names), kTuple);
  if (ec) co_return Error("write: " + ec.message());
  co_return std::nullopt;
}

// Each call makes a new key pair, so resuming a session also gives a new shared key; only the
// derived key outlives the coroutine, in session_.
asio::awaitable<Status> Visitor::Handshake(const std::string& resume_id) {
  Result<P256PrivateKey> key = P256PrivateKey::Generate();
  if (!key) co_return key.Err();
  const std::string client_key = Base64Encode(key->PublicKey());
  const std::string command = resume_id.empty() ? "/create:" + client_key : "/open:" + resume_id + ":" + client_key;
  auto [write_ec, written] = co_await ws_.async_write(asio::buffer(command), kTuple);
  if (write_ec) co_return Error("write: " + write_ec.message());
  buffer_.clear();
  auto [read_ec, n] = co_await ws_.async_read(buffer_, kTuple);
  if (read_ec) co_return Error("read: " + read_ec.message());
  const std::string line = beast::buffers_to_string(buffer_.data());

  // "/session:<id>:<server key>:<salt>:<seq out>:<seq in max>"
  std::vector<std::string> parts;
  // Splits at each colon and keeps empty parts. On the last round colon is npos and substr cuts
  // the oversized count to the rest of the line, so "/session:a:b:c:4:7" gives six parts ending in
  // "7".
  for (size_t start = 0;;) {
    const size_t colon = line.find(':', start);
    parts.push_back(line.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (parts.size() != 6 || parts[0] != "/session") co_return Error("bad session line: " + line);
  Result<Uuid> id = ParseUuid(parts[1]);
  Result<std::vector<uint8_t>> server_key = Base64Decode(parts[2]);
  Result<std::vector<uint8_t>> salt = Base64Decode(parts[3]);
  if (!id || !server_key || !salt) co_return Error("bad session line: " + line);
  Result<P256PublicKey> peer = P256PublicKey::Parse(*server_key);
  if (!peer) co_return peer.Err();
  EcdhSecret secret{};
  if (Status err = key->SharedSecret(*peer, secret)) co_return err;
  session_ = std::make_shared<Session>();
  session_->Id = *id;
  // Uses the id exactly as the relay wrote it: info and salt must match the relay's HKDF input
  // byte for byte, or the two sides get different keys.
  const std::string info = "quorvel/v1:" + parts[1];
  if (Status err = HkdfSha256(secret, *salt, {reinterpret_cast<const uint8_t*>(info.data()), info.size()},
                              session_->SharedKey)) {
    co_return err;
  }
  session_id_ = parts[1];
  // Continues after the highest number the relay has taken in: with 7 in the line, the next Send
  // uses 8. Starting from zero on a resumed session would repeat numbers.
  seq_ = std::stoull(parts[5]);
  co_return std::nullopt;
}

asio::awaitable<Status> Visitor::Send(const std::string& text) {
  Message m = NewMessage(text, session_, false);
  m.IsEncrypted = false;
  // Raised before sealing, so the sealed message and the frame carry the same number, and a failed
  // seal or write leaves a gap rather than a number used twice.
  m.SeqNum = ++seq_;
  if (Status err = m.Encrypt()) co_return err;
  const std::string frame = JsonWriter()
                                .String("content", m.Content)
                                .Uint("seq_num", m.SeqNum)
                                .Bool("is_encrypted", true)
                                .String("salt", HexEncode(m.Salt))
                                .Finish();
  auto [ec, n] = co_await ws_.async_write(asio::buffer(frame), kTuple);
  if (ec) co_return Error("write: " + ec.message());
  co_return std::nullopt;
}

// Suits a channel that carries replies only: a plain line is not JSON and comes back as an Error,
// so callers expecting lines or deltas use ReceiveFrame.
asio::awaitable<Result<std::string>> Visitor::Receive() {
  // async_read appends to the buffer, so without this the previous frame would be parsed again in
  // front of the new one.
  buffer_.clear();
  auto [ec, n] = co_await ws_.async_read(buffer_, kTuple);
  if (ec) co_return Error("read: " + ec.message());
  boost::system::error_code parse_ec;
  const boost::json::value v = boost::json::parse(beast::buffers_to_string(buffer_.data()), parse_ec);
  if (parse_ec || !v.is_object()) co_return Error("not a message frame");
  Result<ReceivedFrame> reply = OpenReply(v.get_object());
  if (!reply) co_return reply.Err();
  co_return std::move(reply->text);
}

asio::awaitable<Result<ReceivedFrame>> Visitor::ReceiveFrame() {
  buffer_.clear();
  auto [ec, n] = co_await ws_.async_read(buffer_, kTuple);
  if (ec) co_return Error("read: " + ec.message());
  std::string text = beast::buffers_to_string(buffer_.data());
  if (text.starts_with("/")) co_return ReceivedFrame{ReceivedFrame::Kind::kLine, std::move(text), "", false, 0};
  boost::system::error_code parse_ec;
  const boost::json::value v = boost::json::parse(text, parse_ec);
  if (parse_ec || !v.is_object()) co_return Error("not a frame: " + text);
  const auto& o = v.get_object();
  // The delta key tells the two JSON frames apart; the final reply of a stream lacks it and is
  // opened like any other reply.
  if (!o.contains("delta")) co_return OpenReply(o);
  ReceivedFrame delta;
  delta.kind = ReceivedFrame::Kind::kDelta;
  delta.replace = o.at("delta").as_string() == "replace";
  delta.stream = std::string(o.at("stream").as_string());
  // Boost.JSON stores a parsed integer as int64 when it fits, so as_uint64 would throw on ordinary
  // numbers; to_number converts them.
  delta.seq_num = o.at("seq_num").to_number<uint64_t>();
  Result<std::string> opened = OpenText(*session_, o.at("content").as_string(), o.at("salt").as_string(),
                                        delta.seq_num, SealedKind::kStreamDelta);
  if (!opened) co_return opened.Err();
  delta.text = std::move(*opened);
  co_return delta;
}

// Rebuilds the sealed Message from the frame and lets Decrypt turn Content into text in place.
// Fields read with at() must be present with the expected type, as Boost.JSON throws otherwise;
// stream alone is optional.
Result<ReceivedFrame> Visitor::OpenReply(const boost::json::object& o) {
  Message m;
  m.Session = session_;
  m.Id = session_->Id;  // any non-zero id passes the checks
  m.IsEncrypted = true;
  m.IsResponse = o.at("is_response").as_bool();
  m.SeqNum = o.at("seq_num").to_number<uint64_t>();
  m.Content = std::string(o.at("content").as_string());
  Result<std::vector<uint8_t>> salt = HexDecode(std::string(o.at("salt").as_string()));
  if (!salt) return salt.Err();
  m.Salt = std::move(*salt);
  if (Status err = m.Decrypt()) return *err;
  ReceivedFrame reply;
  reply.text = std::move(m.Content);
  reply.seq_num = m.SeqNum;
  if (const auto* stream = o.if_contains("stream")) reply.stream = std::string(stream->as_string());
  return reply;
}

// Beast answers pings and sees a close frame only while a read is pending, so frames are read and
// dropped; clearing the buffer keeps a long hold from growing memory.
asio::awaitable<boost::system::error_code> Visitor::Hold() {
  while (true) {
    buffer_.clear();
    auto [ec, n] = co_await ws_.async_read(buffer_, kTuple);
    if (ec) co_return ec;
  }
}

asio::awaitable<void> Visitor::Close() {
  co_await ws_.async_close(websocket::close_code::normal, kTuple);
}

// Handles one frame at a time, writing the reply before the next read. The session_id copied from
// the frame addresses the answer to its visitor.
asio::awaitable<void> RunEchoBackend(uint16_t internal_port) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  WsStream ws(executor);
  if (Status err = co_await ConnectWs(ws, internal_port, asio::ip::make_address_v4("127.0.0.1"))) co_return;
  beast::flat_buffer buffer;
  while (true) {
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, kTuple);
    if (ec) co_return;
    Result<BackendFrame> frame = ReadBackendFrame(beast::buffers_to_string(buffer.data()));
    if (!frame) continue;
    const std::string reply =
        JsonWriter().String("content", frame->Content).String("session_id", frame->SessionId).Finish();
    auto [write_ec, written] = co_await ws.async_write(asio::buffer(reply), kTuple);
    if (write_ec) co_return;
  }
}

asio::awaitable<void> RunStreamingBackend(uint16_t internal_port, int deltas, bool events,
                                          std::atomic<int64_t>& delivered) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  WsStream ws(executor);
  if (co_await ConnectWs(ws, internal_port, asio::ip::make_address_v4("127.0.0.1"), events ? "/ws?events=1" : "/ws")) {
    co_return;
  }
  const auto write = [&ws](const std::string& frame) -> asio::awaitable<bool> {
    auto [ec, written] = co_await ws.async_write(asio::buffer(frame), kTuple);
    co_return !ec;
  };
  beast::flat_buffer buffer;
  // Stream ids only need to be unique per session while open; one count
  // for all sessions is simplest.
  uint64_t streams = 0;
  while (true) {
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, kTuple);
    if (ec) co_return;
    const std::string text = beast::buffers_to_string(buffer.data());
    // Events are compact JSON that begin with their name.
    if (text.starts_with(R"({"event":)")) {
      if (text.starts_with(R"({"event":"delivered")")) ++delivered;
      continue;
    }
    Result<BackendFrame> frame = ReadBackendFrame(text);
    if (!frame) continue;
    if (!frame->Content.starts_with(kStreamRequest)) {
      const std::string echo =
          JsonWriter().String("content", frame->Content).String("session_id", frame->SessionId).Finish();
      if (!co_await write(echo)) co_return;
      continue;
    }
    // Deltas as long as the tokens a language model streams.
    const std::string stream_id = "s" + std::to_string(++streams);
    std::string full;
    bool ok = true;
    // With deltas at 3 this sends "w1 ", "w2 " and "w3 ", then a final frame with "w1 w2 w3 ". A
    // failed write ends the loop through ok, and events are not read until the stream is finished.
    for (int d = 1; d <= deltas && ok; ++d) {
      const std::string delta = "w" + std::to_string(d) + " ";
      full += delta;
      ok = co_await write(JsonWriter()
                              .String("session_id", frame->SessionId)
                              .String("stream_id", stream_id)
                              .String("content", delta)
                              .Bool("final", false)
                              .Finish());
    }
    if (!ok || !co_await write(JsonWriter()
                                   .String("session_id", frame->SessionId)
                                   .String("stream_id", stream_id)
                                   .String("content", full)
                                   .Bool("final", true)
                                   .Finish())) {
      co_return;
    }
  }
}

}  // namespace quorvel::bench
