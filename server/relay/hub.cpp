#include "server/relay/hub.hpp"

#include <algorithm>

#include "server/relay/ws_web_conn.hpp"

namespace quorvel {

void Hub::Bind(const Uuid& session, const std::shared_ptr<WSWebConn>& conn) {
  std::lock_guard lock(mu_);
  auto [it, added] = conns_.insert_or_assign(session, conn);
  if (added && changed_) changed_(session, true);
  std::vector<Uuid>& bound = conn->bound_sessions_;
  if (std::find(bound.begin(), bound.end(), session) == bound.end()) bound.push_back(session);
}

void Hub::Unbind(WSWebConn& conn) {
  std::lock_guard lock(mu_);
  for (const Uuid& session : conn.bound_sessions_) {
    if (auto it = conns_.find(session); it != conns_.end() && it->second.get() == &conn) {
      conns_.erase(it);
      if (changed_) changed_(session, false);
    }
  }
  conn.bound_sessions_.clear();
}

void Hub::Drop(const Uuid& session, WSWebConn& conn) {
  std::lock_guard lock(mu_);
  if (auto it = conns_.find(session); it != conns_.end() && it->second.get() == &conn) {
    conns_.erase(it);
    if (changed_) changed_(session, false);
  }
  std::erase(conn.bound_sessions_, session);
}

void Hub::Evict(const Uuid& session) {
  std::shared_ptr<WSWebConn> evicted;
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(session);
    if (it == conns_.end()) return;
    evicted = std::move(it->second);
    conns_.erase(it);
    std::erase(evicted->bound_sessions_, session);
    if (changed_) changed_(session, false);
  }
}

std::shared_ptr<WSWebConn> Hub::Route(const Uuid& session) const {
  std::lock_guard lock(mu_);
  auto it = conns_.find(session);
  return it == conns_.end() ? nullptr : it->second;
}

size_t Hub::Size() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

void Hub::Clear() {
  decltype(conns_) dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(conns_);
  }
}

}  // namespace quorvel
