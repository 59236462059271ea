#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "server/net/ws_protocol.hpp"

namespace quorvel {

// How a read or a write on a WebSocket connection failed. Recognised by its
// kind; the text is what the channels log.
struct WSError {
  enum class Kind : uint8_t {
    kPeerClosed,  // the peer's close frame came; close_code is its code
    kViolation,   // the peer broke the protocol; close_code is the one sent back
    kTimedOut,    // the deadline of the read or the write passed
    kAborted,     // the socket had already been closed on this side
    kSocket,      // the socket failed otherwise: reset, gone, refused
  };

  Kind kind = Kind::kSocket;
  std::string text;
  uint16_t close_code = 0;
  // This side started the closing handshake: whoever asked for it has said
  // why.
  bool closed_here = false;

  // The peer closed with 1000 (normal closure) or 1001 (going away), which
  // end a connection quietly.
  bool NormalClose() const {
    return kind == Kind::kPeerClosed && (close_code == WSClose::kNormal || close_code == WSClose::kGoingAway);
  }
  // A read ends quietly on a normal close and on one this side started.
  bool QuietReadEnd() const { return NormalClose() || closed_here; }
  // A write ends quietly on a normal close, and when its socket was already
  // gone: the reading side has then logged why.
  bool QuietWriteEnd() const { return NormalClose() || kind == Kind::kAborted || closed_here; }
};

// The peer's close frame: "websocket: close <code>", with " (no status)" for
// 1005 and ": <reason>" when there is one.
WSError PeerClosed(uint16_t code, std::string_view reason);

// A failed socket operation: "<op> tcp <local>-><remote>: i/o timeout" once
// its deadline had passed, else "websocket: <op>: <the error>".
WSError SocketFailure(const boost::system::error_code& ec, std::string_view op, bool timed_out,
                      std::string_view local_addr, std::string_view remote_addr);

}  // namespace quorvel
