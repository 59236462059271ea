/*
 * Builds the event frames and queues them for each listening backend. Broadcast offers a copy to
 * every registered inbox, Offer queues it and calls wake_, and TryPop takes the oldest. Broadcast
 * holds the listeners' lock throughout, so a wake_ that called back into EventListeners would
 * deadlock.
 */
#include "server/relay/backend_events.hpp"

#include <algorithm>

#include "core/json_writer.hpp"

namespace quorvel {

std::string VisitorOnlineEvent(const Uuid& session) {
  return JsonWriter().String("event", "visitor_online").String("session_id", session.String()).Finish();
}

std::string VisitorOfflineEvent(const Uuid& session) {
  return JsonWriter().String("event", "visitor_offline").String("session_id", session.String()).Finish();
}

std::string DeliveredEvent(const Uuid& session, uint64_t seq_num, std::string_view stream_id) {
  JsonWriter json;
  json.String("event", "delivered").String("session_id", session.String()).Uint("seq_num", seq_num);
  // Left out rather than sent empty when the reply ended no stream.
  if (!stream_id.empty()) json.String("stream_id", stream_id);
  return json.Finish();
}

std::string RefusedEvent(const std::optional<Uuid>& session, std::string_view reason) {
  JsonWriter json;
  json.String("event", "refused");
  if (session) json.String("session_id", session->String());
  json.String("reason", reason);
  return json.Finish();
}

std::string HandoverEvent(const Uuid& session, bool to_operator) {
  return JsonWriter()
      .String("event", "handover")
      .String("session_id", session.String())
      .String("to", to_operator ? "operator" : "bot")
      .Finish();
}

void EventInbox::Offer(std::string frame) {
  {
    std::lock_guard lock(mu_);
    // A frame that brings the total to exactly kMaxBytes still fits. A dropped one wakes nobody.
    if (items_.size() >= kMaxItems || bytes_ + frame.size() > kMaxBytes) {
      if (dropped_ != nullptr) dropped_->Add();
      return;
    }
    bytes_ += frame.size();
    items_.push_back(std::move(frame));
  }
  // Called after mu_ is released, so that wake_ may itself lead to TryPop.
  wake_();
}

std::optional<std::string> EventInbox::TryPop() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  std::string frame = std::move(items_.front());
  items_.pop_front();
  bytes_ -= frame.size();
  return frame;
}

size_t EventListeners::Add(EventInbox* inbox) {
  std::lock_guard lock(mu_);
  inboxes_.push_back(inbox);
  // Kept beside the vector so that Any can answer without the lock.
  count_ = inboxes_.size();
  return inboxes_.size();
}

// Waits for a Broadcast in progress, so once it returns no broadcast still uses `inbox`. Removing
// one that is not registered changes nothing.
size_t EventListeners::Remove(EventInbox* inbox) {
  std::lock_guard lock(mu_);
  inboxes_.erase(std::remove(inboxes_.begin(), inboxes_.end(), inbox), inboxes_.end());
  count_ = inboxes_.size();
  return inboxes_.size();
}

void EventListeners::Broadcast(const std::string& frame) {
  std::lock_guard lock(mu_);
  for (EventInbox* inbox : inboxes_) inbox->Offer(frame);
}

}  // namespace quorvel
