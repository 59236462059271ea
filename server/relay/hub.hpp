#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/uuid.hpp"

namespace quorvel {

class WSWebConn;

// Where a backend's reply goes: the live visitor connection of each session.
// The hub is the one owner of that table; connections join it through Bind
// when a handshake opens a session and leave it through Unbind when they
// end. A connection stays bound under every session it opened; a later
// connection that opens the same session takes it over.
//
// Each connection keeps the list of sessions it is bound under, so leaving
// costs what the connection holds, not the size of the table. The lock is
// held for one table operation at a time, never across a suspension.
class Hub {
 public:
  Hub() = default;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Routes `session` to `conn` from now on.
  void Bind(const Uuid& session, const std::shared_ptr<WSWebConn>& conn);
  // Takes `conn` out under every session it is bound under, except those a
  // later connection has taken over.
  void Unbind(WSWebConn& conn);
  // Takes `session` out if `conn` holds it: the session is gone.
  void Drop(const Uuid& session, WSWebConn& conn);
  // Takes `session` out whoever holds it: a connection to another relay
  // took it over.
  void Evict(const Uuid& session);
  // Set before any binding: told (under the hub's lock, so in the order of
  // the changes; it must not call back) when a session comes into the table
  // and when it leaves it, for relays that route to each other.
  void Observe(std::function<void(const Uuid& session, bool bound)> changed) { changed_ = std::move(changed); }
  // The live connection of `session`, or null.
  std::shared_ptr<WSWebConn> Route(const Uuid& session) const;
  // Sessions that have a live connection.
  size_t Size() const;
  // Drops every binding, at teardown.
  void Clear();

 private:
  mutable std::mutex mu_;
  std::unordered_map<Uuid, std::shared_ptr<WSWebConn>> conns_;
  std::function<void(const Uuid&, bool)> changed_;
};

}  // namespace quorvel
