/*
 * Turns a peer's close frame or a failed socket call into a WSError, leaving closed_here false for
 * the connection to set.
 */
#include "server/net/ws_error.hpp"

#include <boost/asio/error.hpp>

namespace quorvel {

WSError PeerClosed(uint16_t code, std::string_view reason) {
  std::string text = "websocket: close " + std::to_string(code);
  if (code == WSClose::kNoStatus) text += " (no status)";
  // Code 1001 with reason "bye" gives "websocket: close 1001: bye".
  if (!reason.empty()) {
    text += ": ";
    text += reason;
  }
  return WSError{.kind = WSError::Kind::kPeerClosed, .text = std::move(text), .close_code = code};
}

WSError SocketFailure(const boost::system::error_code& ec, std::string_view op, bool timed_out,
                      std::string_view local_addr, std::string_view remote_addr) {
  // Tested before ec, which may hold only the deadline's side effect, such as an abort, or no
  // error at all.
  if (timed_out) {
    return WSError{.kind = WSError::Kind::kTimedOut,
                   .text = std::string(op) + " tcp " + std::string(local_addr) + "->" + std::string(remote_addr) +
                           ": i/o timeout"};
  }
  // Kept apart from kSocket because QuietWriteEnd treats an aborted write as quiet.
  const bool aborted = ec == boost::asio::error::operation_aborted;
  return WSError{.kind = aborted ? WSError::Kind::kAborted : WSError::Kind::kSocket,
                 .text = "websocket: " + std::string(op) + ": " + ec.message()};
}

}  // namespace quorvel
