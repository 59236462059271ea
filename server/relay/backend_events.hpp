#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/uuid.hpp"
#include "log/metric.hpp"
#include "server/net/fifo.hpp"

namespace quorvel {

// Events for the backends that ask for them (they connect to
// "/ws?events=1"): who is there, what reached a visitor, and which of the
// backend's frames were refused. Events carry ids and numbers, never a
// visitor's text. A backend that does not ask never gets one.

// The JSON frames of the events, compact, members in this order.
std::string VisitorOnlineEvent(const Uuid& session);
std::string VisitorOfflineEvent(const Uuid& session);
// `stream_id`: the backend's id of the stream the reply ended, if it did.
std::string DeliveredEvent(const Uuid& session, uint64_t seq_num, std::string_view stream_id);
std::string RefusedEvent(const std::optional<Uuid>& session, std::string_view reason);
// An operator took the conversation over ("to": "operator"), or handed it
// back ("to": "bot").
std::string HandoverEvent(const Uuid& session, bool to_operator);

// One backend's events waiting to be written, bounded in number and bytes:
// a backend that does not read its events loses the newest rather than
// making the relay hold them. Safe from any thread; `wake` tells the
// backend's writer (it must only hand the news on).
class EventInbox {
 public:
  static constexpr size_t kMaxItems = 4096;
  static constexpr size_t kMaxBytes = 4 << 20;

  EventInbox(std::function<void()> wake, Counter* dropped) : wake_(std::move(wake)), dropped_(dropped) {}

  void Offer(std::string frame);
  std::optional<std::string> TryPop();

 private:
  std::mutex mu_;
  Fifo<std::string> items_;
  size_t bytes_ = 0;
  std::function<void()> wake_;
  Counter* dropped_;
};

// The inboxes of the backends connected with events, on this relay.
class EventListeners {
 public:
  // Both return how many there are then.
  size_t Add(EventInbox* inbox);
  size_t Remove(EventInbox* inbox);
  bool Any() const { return count_.load(std::memory_order_relaxed) > 0; }
  // To every backend that asked.
  void Broadcast(const std::string& frame);

 private:
  mutable std::mutex mu_;
  std::vector<EventInbox*> inboxes_;
  std::atomic<size_t> count_ = 0;
};

}  // namespace quorvel
