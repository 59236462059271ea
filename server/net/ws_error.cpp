#include "server/net/ws_error.hpp"

#include <boost/asio/error.hpp>

namespace quorvel {

std::string CloseText(int code, std::string_view reason) {
  std::string text = "websocket: close " + std::to_string(code);
  if (code == 1005) text += " (no status)";
  if (!reason.empty()) {
    text += ": ";
    text += reason;
  }
  return text;
}

WSError SocketFailure(const boost::system::error_code& ec, std::string_view op, bool timed_out,
                      std::string_view local_addr, std::string_view remote_addr) {
  if (timed_out) {
    return WSError{std::string(op) + " tcp " + std::string(local_addr) + "->" + std::string(remote_addr) +
                       ": i/o timeout",
                   0};
  }
  return WSError{"websocket: " + std::string(op) + ": " + ec.message(), 0,
                 ec == boost::asio::error::operation_aborted};
}

}  // namespace quorvel
