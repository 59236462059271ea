/*
 * Tracks the connected consoles, passes frames to them and queues the conversations to send again.
 * Links are called with the mutex held, so they must not call back into the desk; in return, Leave
 * cannot finish during such a loop, and a link that has left is not called again.
 */
#include "server/relay/operator_desk.hpp"

#include <algorithm>

namespace quorvel {

size_t OperatorDesk::Join(ConsoleLink* link) {
  std::lock_guard lock(mu_);
  links_.push_back(link);
  count_.store(links_.size(), std::memory_order_relaxed);
  return links_.size();
}

size_t OperatorDesk::Leave(ConsoleLink* link) {
  std::lock_guard lock(mu_);
  std::erase(links_, link);
  count_.store(links_.size(), std::memory_order_relaxed);
  return links_.size();
}

void OperatorDesk::ToAll(const std::string& frame) {
  std::lock_guard lock(mu_);
  for (ConsoleLink* link : links_) link->Send(frame);
}

void OperatorDesk::ToWatchers(const Uuid& session, const std::string& frame) {
  std::lock_guard lock(mu_);
  for (ConsoleLink* link : links_) {
    if (link->Watching() == session) link->Send(frame);
  }
}

void OperatorDesk::SignedOut(const std::string& sign_in) {
  std::lock_guard lock(mu_);
  for (ConsoleLink* link : links_) {
    if (link->SignIn() == sign_in) link->SignedOut();
  }
}

void OperatorDesk::Mark(const Uuid& session) {
  std::lock_guard lock(mu_);
  if (links_.empty() || marked_.size() >= kMaxMarks) return;
  // The set rejects a session already queued, which keeps its earlier place.
  if (marked_.insert(session).second) marks_.push_back(session);
}

std::vector<Uuid> OperatorDesk::TakeMarks(size_t max) {
  std::lock_guard lock(mu_);
  std::vector<Uuid> out;
  while (!marks_.empty() && out.size() < max) {
    out.push_back(marks_.front());
    marks_.pop_front();
    // Unmarked as it is taken, so that a later change can queue it again.
    marked_.erase(out.back());
  }
  return out;
}

void OperatorDesk::SetOnlineElsewhere(const Uuid& session, bool online) {
  std::lock_guard lock(mu_);
  // Removal works even at the limit; only additions are dropped there.
  if (!online) {
    online_elsewhere_.erase(session);
  } else if (online_elsewhere_.size() < kMaxOnlineElsewhere) {
    online_elsewhere_.insert(session);
  }
}

bool OperatorDesk::OnlineElsewhere(const Uuid& session) const {
  std::lock_guard lock(mu_);
  return online_elsewhere_.contains(session);
}

}  // namespace quorvel
