#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/net/http_request.hpp"
#include "server/net/origin_list.hpp"
#include "server/net/response_writer.hpp"

namespace quorvel {

// Why an upgrade request is refused.
struct UpgradeRefusal {
  int status;
  std::string_view description;  // for the log
};

// The upgrade policy's checks on the request, in order: upgrade tokens,
// method, version, origin, key. None when the request may be upgraded. The
// origin passes when absent, when its host and port are exactly the
// request's Host (see WebOrigin::ServedAs), or when it is one of
// `allowed_origins`.
std::optional<UpgradeRefusal> CheckUpgradeRequest(const RequestMessage& req, const OriginList& allowed_origins = {});

// The answer to a refused upgrade: the status, "Sec-Websocket-Version: 13"
// and the reason phrase as a plain-text body.
void WriteUpgradeRefusal(ResponseWriter& w, int status);

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key.
std::string WebSocketAccept(std::string_view key);

}  // namespace quorvel
