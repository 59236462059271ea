#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/uuid.hpp"
#include "server/relay/visitor_endpoint.hpp"

namespace quorvel {

// Where a backend's reply goes: the live visitor connection of each session.
// A connection holds at most one session, the one it opened last: opening
// another lets go of the earlier one, whose replies then wait in its
// history. A later connection that opens the same session takes it over.
//
// The hub keeps both directions (session to connection, connection to
// session), so leaving costs one look-up whatever the table's size. The lock
// is held for one table operation at a time, never across a suspension.
class Hub {
 public:
  Hub() = default;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Routes `session` to `endpoint` from now on; the session it held before,
  // if another, is no longer routed to it.
  void Bind(const Uuid& session, const std::shared_ptr<VisitorEndpoint>& endpoint);
  // Takes `endpoint` out with the session it holds, unless a later
  // connection has taken that over.
  void Unbind(const VisitorEndpoint& endpoint);
  // Takes `session` out whoever holds it: a connection to another relay
  // took it over.
  void Evict(const Uuid& session);
  // How a session came into the table or left it.
  enum class Change : uint8_t {
    kBound,      // it has a live connection here now
    kLeft,       // its last connection here ended or moved on
    kTakenOver,  // a connection to another relay took it over
  };
  // Set before any binding: told (under the hub's lock, so in the order of
  // the changes; it must not call back) when a session comes into the table
  // and when it leaves it.
  void Observe(std::function<void(const Uuid& session, Change change)> changed) { changed_ = std::move(changed); }
  // The live connection of `session`, or null.
  std::shared_ptr<VisitorEndpoint> Route(const Uuid& session) const;
  // Sessions that have a live connection.
  size_t Size() const;
  // Drops every binding, at teardown.
  void Clear();

 private:
  // Takes `session` out of both tables; mu_ held.
  void EraseLocked(std::unordered_map<Uuid, std::shared_ptr<VisitorEndpoint>>::iterator it, Change why);

  mutable std::mutex mu_;
  std::unordered_map<Uuid, std::shared_ptr<VisitorEndpoint>> endpoints_;
  std::unordered_map<const VisitorEndpoint*, Uuid> sessions_;
  std::function<void(const Uuid&, Change)> changed_;
};

}  // namespace quorvel
