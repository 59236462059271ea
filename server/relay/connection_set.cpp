/*
 * Keeps a mutex-guarded table of live connections: Enter adds an entry, the returned Membership
 * takes it out through Leave, and GoAwayAll only asks, so Size falls as holders let go.
 */
#include "server/relay/connection_set.hpp"

#include <vector>

namespace quorvel {

ConnectionSet::Membership ConnectionSet::Enter(Kind kind, std::function<void()> go_away) {
  std::lock_guard lock(mu_);
  const uint64_t id = next_id_++;
  members_.emplace(id, Member{kind, std::move(go_away)});
  return Membership(this, id);
}

ConnectionSet::Count ConnectionSet::GoAwayAll() {
  std::vector<std::function<void()>> asks;
  Count count;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, member] : members_) {
      // Copied, not moved: the member stays until its Membership ends, so a second GoAwayAll can
      // ask it again.
      asks.push_back(member.go_away);
      ++(member.kind == Kind::kVisitor ? count.visitors : count.backends);
    }
  }
  // Outside the lock: a connection that ends meanwhile leaves the set.
  for (auto& ask : asks) ask();
  return count;
}

ConnectionSet::Count ConnectionSet::Open() const {
  std::lock_guard lock(mu_);
  Count count;
  for (const auto& [id, member] : members_) ++(member.kind == Kind::kVisitor ? count.visitors : count.backends);
  return count;
}

size_t ConnectionSet::Size() const {
  std::lock_guard lock(mu_);
  return members_.size();
}

void ConnectionSet::Leave(uint64_t id) {
  std::lock_guard lock(mu_);
  // Ids count up from 1 under the lock, so this cannot remove a later connection's entry.
  members_.erase(id);
}

}  // namespace quorvel
