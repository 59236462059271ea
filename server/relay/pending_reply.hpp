#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "server/net/async_mutex.hpp"
#include "server/relay/visitor_endpoint.hpp"

namespace quorvel {

// A backend's reply between its routing and its filing (Switchboard's
// RouteReply and FileReply): the session it addresses, and, when that
// session has a live connection here, the connection with its lock held.
struct PendingReply {
  Uuid Session;
  std::string Content;
  std::string Metadata;
  // The quick replies' JSON text, empty when none.
  std::string Actions;
  // The stream this reply ends, if it ends one.
  StreamEnd Ends;
  // The operator who wrote it in the console; empty for a backend's.
  std::string Operator = {};
  // Declared before the guard, destroyed after it: the lock belongs to it.
  std::shared_ptr<VisitorEndpoint> Endpoint;
  std::optional<AsyncMutex::Guard> Held;

  // The bytes this reply holds, for the backend's bound on replies in flight.
  size_t Bytes() const { return Content.size() + Metadata.size() + Actions.size(); }
};

// Why a backend's reply was not filed.
struct ReplyRefused {
  enum class Why : uint8_t { kUnknownSession, kNotStored, kOverBound };
  Why why;
  Error error;
};

}  // namespace quorvel
