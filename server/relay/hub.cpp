/*
 * Finds the connection that serves a session, using two maps under one lock: endpoints_ leads from
 * session to endpoint, and sessions_ from the endpoint's address back to its session. Bind, Unbind
 * and Evict keep the two in step and report through changed_, if it is set, while the lock is
 * still held.
 */
#include "server/relay/hub.hpp"

namespace quorvel {

void Hub::Bind(const Uuid& session, const std::shared_ptr<VisitorEndpoint>& endpoint) {
  std::lock_guard lock(mu_);
  if (auto held = sessions_.find(endpoint.get()); held != sessions_.end() && held->second != session) {
    // The connection moves on: its earlier session is no longer routed here.
    if (auto it = endpoints_.find(held->second); it != endpoints_.end() && it->second == endpoint) {
      EraseLocked(it, Change::kLeft);
    }
  }
  auto [it, added] = endpoints_.insert_or_assign(session, endpoint);
  sessions_[endpoint.get()] = session;
  // Replacing another endpoint is not reported. The replaced one keeps its entry in sessions_
  // until its own Unbind.
  if (added && changed_) changed_(session, Change::kBound);
}

void Hub::Unbind(const VisitorEndpoint& endpoint) {
  std::lock_guard lock(mu_);
  auto held = sessions_.find(&endpoint);
  if (held == sessions_.end()) return;
  // If a newer connection has taken the session over, the late Unbind of the old one must leave
  // the new route alone and drop only its own entry.
  if (auto it = endpoints_.find(held->second); it != endpoints_.end() && it->second.get() == &endpoint) {
    EraseLocked(it, Change::kLeft);
  } else {
    sessions_.erase(held);
  }
}

void Hub::Evict(const Uuid& session) {
  // Outlives the lock's block, so if this is the last reference the endpoint is destroyed after
  // unlocking.
  std::shared_ptr<VisitorEndpoint> evicted;
  {
    std::lock_guard lock(mu_);
    auto it = endpoints_.find(session);
    if (it == endpoints_.end()) return;
    evicted = it->second;
    EraseLocked(it, Change::kTakenOver);
  }
}

void Hub::EraseLocked(std::unordered_map<Uuid, std::shared_ptr<VisitorEndpoint>>::iterator it, Change why) {
  // Copied because erasing the entry destroys the key that changed_ still needs.
  const Uuid session = it->first;
  if (auto held = sessions_.find(it->second.get()); held != sessions_.end() && held->second == session) {
    sessions_.erase(held);
  }
  endpoints_.erase(it);
  if (changed_) changed_(session, why);
}

std::shared_ptr<VisitorEndpoint> Hub::Route(const Uuid& session) const {
  std::lock_guard lock(mu_);
  auto it = endpoints_.find(session);
  return it == endpoints_.end() ? nullptr : it->second;
}

size_t Hub::Size() const {
  std::lock_guard lock(mu_);
  return endpoints_.size();
}

void Hub::Clear() {
  // Swapped out under the lock and destroyed after it; changed_ is not called for these sessions.
  decltype(endpoints_) dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(endpoints_);
    sessions_.clear();
  }
}

}  // namespace quorvel
