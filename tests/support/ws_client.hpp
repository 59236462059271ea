// A WebSocket client over a raw socket, so that a test decides every bit of
// every frame and exactly what is answered and when.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/http_client.hpp"

namespace quorvel::testing {

struct WsFrame {
  int opcode = -1;  // -1: the connection ended first
  bool fin = true;
  std::string payload{};

  // The status code of a close frame; 1005 when it carries none.
  int CloseCode() const {
    if (payload.size() < 2) return 1005;
    return static_cast<uint8_t>(payload[0]) << 8 | static_cast<uint8_t>(payload[1]);
  }
};

// One frame as it goes on the wire.
struct ClientFrame {
  int opcode = 0x1;
  std::string payload{};
  bool fin = true;
  int rsv = 0;          // the three reserved bits, 0 to 7
  bool masked = true;   // clients must mask
  // Announced length instead of the payload's own, for frames sent in part.
  std::optional<uint64_t> length{};
  // The length field's form: 0 the shortest, else 126 (16 bits) or 127 (64).
  int length_form = 0;
};

inline std::string CloseStatus(int code) { return {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)}; }

inline std::string EncodeFrame(const ClientFrame& f) {
  std::string out(1, static_cast<char>((f.fin ? 0x80 : 0) | (f.rsv & 7) << 4 | (f.opcode & 0x0F)));
  const uint64_t length = f.length.value_or(f.payload.size());
  const char mask_bit = f.masked ? static_cast<char>(0x80) : 0;
  const int form = f.length_form != 0 ? f.length_form : length < 126 ? 0 : length <= 0xFFFF ? 126 : 127;
  if (form == 0) {
    out += static_cast<char>(mask_bit | static_cast<char>(length));
  } else if (form == 126) {
    out += static_cast<char>(mask_bit | 126);
    for (int shift = 8; shift >= 0; shift -= 8) out += static_cast<char>(length >> shift & 0xFF);
  } else {
    out += static_cast<char>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(length >> shift & 0xFF);
  }
  if (!f.masked) return out + f.payload;
  static constexpr char kKey[4] = {0x11, 0x22, 0x33, 0x44};
  out.append(kKey, 4);
  for (size_t i = 0; i < f.payload.size(); ++i) out += static_cast<char>(f.payload[i] ^ kKey[i % 4]);
  return out;
}

class WsClient {
 public:
  static constexpr std::string_view kUpgrade =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

  // `headers`: more lines for the upgrade request, each ending in "\r\n".
  explicit WsClient(uint16_t port, int receive_buffer = 0, std::string_view headers = {})
      : raw_(port, receive_buffer) {
    std::string request(kUpgrade);
    request.insert(request.size() - 2, headers);
    raw_.Send(request);
    status_ = raw_.Read(true).status;
  }

  int Status() const { return status_; }
  RawClient& Raw() { return raw_; }

  void Send(int opcode, std::string_view payload) { raw_.Send(EncodeFrame({opcode, std::string(payload)})); }
  void SendFrame(const ClientFrame& frame) { raw_.Send(EncodeFrame(frame)); }

  // The next frame from the server.
  WsFrame Next() {
    const std::string head = raw_.ReadBytes(2);
    if (head.size() < 2) return {};
    uint64_t length = static_cast<uint8_t>(head[1]) & 0x7F;
    if (length >= 126) {
      const std::string ext = raw_.ReadBytes(length == 126 ? 2 : 8);
      length = 0;
      for (const char c : ext) length = length << 8 | static_cast<uint8_t>(c);
    }
    WsFrame frame{static_cast<uint8_t>(head[0]) & 0x0F, (static_cast<uint8_t>(head[0]) & 0x80) != 0,
                  raw_.ReadBytes(length)};
    if (frame.payload.size() != length) return {};
    return frame;
  }

  // The next frame that is not a ping (pings are answered).
  WsFrame NextData() {
    for (WsFrame f = Next();; f = Next()) {
      if (f.opcode != 0x9) return f;
      Send(0xA, f.payload);
    }
  }

 private:
  RawClient raw_;
  int status_ = 0;
};

}  // namespace quorvel::testing
