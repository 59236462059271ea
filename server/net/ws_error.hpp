#pragma once

#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace quorvel {

// How a read or a write on a WebSocket connection failed.
struct WSError {
  std::string text;
  int close_code = 0;  // the peer's close code, when the peer closed the connection
  // The stream had already failed or been closed on this side, for example
  // by a failed read, which reports the cause itself.
  bool aborted = false;
  // This side started the closing handshake: whoever asked for it has said
  // why.
  bool closed_here = false;

  // 1000 (normal closure) and 1001 (going away) end a connection quietly.
  bool NormalClose() const { return close_code == 1000 || close_code == 1001; }
  // A read ends quietly on a normal close and on one this side started.
  bool QuietReadEnd() const { return NormalClose() || closed_here; }
  // A write ends quietly on a normal close, and when its stream was already
  // gone: the reading side has then logged why.
  bool QuietWriteEnd() const { return NormalClose() || aborted || closed_here; }
};

// "websocket: close <code>", with " (no status)" for 1005 and ": <reason>"
// when there is one: how the peer's close is reported.
std::string CloseText(int code, std::string_view reason);

// A failed socket operation: "<op> tcp <local>-><remote>: i/o timeout" once
// its deadline had passed, else "websocket: <op>: <the error>".
WSError SocketFailure(const boost::system::error_code& ec, std::string_view op, bool timed_out,
                      std::string_view local_addr, std::string_view remote_addr);

}  // namespace quorvel
