#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/net/http_request.hpp"
#include "server/net/response_writer.hpp"

namespace quorvel {

// Why an upgrade request is refused.
struct UpgradeRefusal {
  int status;
  std::string_view description;  // for the log
};

// The upgrade policy's checks on the request, in order: upgrade tokens,
// method, version, origin, key. None when the request may be upgraded.
std::optional<UpgradeRefusal> CheckUpgradeRequest(const RequestMessage& req);

// The answer to a refused upgrade: the status, "Sec-Websocket-Version: 13"
// and the reason phrase as a plain-text body.
void WriteUpgradeRefusal(ResponseWriter& w, int status);

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key.
std::string WebSocketAccept(std::string_view key);

}  // namespace quorvel
