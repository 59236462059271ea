#include "server/net/timer_wheel.hpp"

#include <algorithm>
#include <optional>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

namespace quorvel {

void TimerWheel::Entry::Cancel() {
  if (wheel_ == nullptr) return;
  // Let go of last, after the entry is no longer used.
  const std::shared_ptr<void> kept = wheel_->Unlink(*this);
}

TimerWheel::TimerWheel(boost::asio::any_io_executor executor, Clock::duration tick, size_t slots)
    : tick_(tick),
      origin_(Clock::now()),
      lists_(slots + 1, nullptr),
      slots_(slots),
      done_tick_(0),
      timer_(std::move(executor)) {}

TimerWheel::~TimerWheel() {
  std::vector<std::shared_ptr<void>> kept;
  for (Entry*& head : lists_) {
    while (head != nullptr) kept.push_back(Unlink(*head));
  }
}

uint64_t TimerWheel::TickOf(Clock::time_point t) const {
  if (t <= origin_) return 0;
  return static_cast<uint64_t>((t - origin_) / tick_);
}

void TimerWheel::Link(Entry& entry, size_t list) {
  Entry*& head = lists_[list];
  entry.prev_ = nullptr;
  entry.next_ = head;
  if (head != nullptr) head->prev_ = &entry;
  head = &entry;
  entry.wheel_ = this;
  entry.slot_ = list;
  ++armed_;
}

std::shared_ptr<void> TimerWheel::Unlink(Entry& entry) {
  if (entry.prev_ != nullptr) {
    entry.prev_->next_ = entry.next_;
  } else {
    lists_[entry.slot_] = entry.next_;
  }
  if (entry.next_ != nullptr) entry.next_->prev_ = entry.prev_;
  entry.prev_ = entry.next_ = nullptr;
  entry.wheel_ = nullptr;
  --armed_;
  return std::move(entry.keep_);
}

void TimerWheel::Schedule(Entry& entry, Clock::time_point due, std::shared_ptr<void> keep) {
  std::shared_ptr<void> kept;
  if (entry.wheel_ != nullptr) kept = Unlink(entry);
  // An empty wheel has nothing behind it to look at: it starts from now.
  if (armed_ == 0 && !timer_running_) done_tick_ = std::max(done_tick_, TickOf(Clock::now()));
  entry.due_ = due;
  entry.keep_ = std::move(keep);
  // The first tick that ends at or after it is due.
  const uint64_t tick = due <= origin_ ? 0 : TickOf(due - Clock::duration(1)) + 1;
  Link(entry, std::max(tick, done_tick_ + 1) % slots_);
  StartTimer();
}

void TimerWheel::StartTimer() {
  if (timer_running_ || armed_ == 0) return;
  timer_running_ = true;
  timer_.expires_at(origin_ + tick_ * static_cast<Clock::rep>(done_tick_ + 1));
  timer_.async_wait([this](const boost::system::error_code& ec) {
    // Aborted only when the wheel goes, after its loop has stopped.
    if (ec) return;
    timer_running_ = false;
    OnTick();
  });
}

void TimerWheel::OnTick() {
  const Clock::time_point now = Clock::now();
  // The last tick that has ended.
  const uint64_t now_tick = TickOf(now);
  // Behind by more than a turn (a stalled loop): one turn looks at every slot.
  const uint64_t last = std::min(now_tick, done_tick_ + slots_);
  Entry*& firing = lists_[slots_];
  for (uint64_t t = done_tick_ + 1; t <= last; ++t) {
    for (Entry* e = lists_[t % slots_]; e != nullptr;) {
      Entry* next = e->next_;
      if (e->due_ <= now) {
        std::shared_ptr<void> keep = Unlink(*e);
        e->keep_ = std::move(keep);
        Link(*e, slots_);
      }
      e = next;
    }
  }
  done_tick_ = std::max(done_tick_, now_tick);
  // One at a time: what fires may cancel or move entries still waiting to.
  while (firing != nullptr) {
    Entry& e = *firing;
    const std::shared_ptr<void> kept = Unlink(e);
    e.fire_(e.owner_);
  }
  StartTimer();
}

namespace {

constexpr auto kLoopTick = std::chrono::milliseconds(10);

class WheelService : public boost::asio::execution_context::service {
 public:
  using key_type = WheelService;
  static inline boost::asio::execution_context::id id;

  explicit WheelService(boost::asio::execution_context& context) : service(context) {}

  TimerWheel& Wheel(const boost::asio::any_io_executor& executor) {
    // Its ticks run on the executor of its first user (a strand of the
    // loop): the loop has one thread, so it is the same thread either way.
    if (!wheel_) wheel_.emplace(executor, kLoopTick);
    return *wheel_;
  }

 private:
  // The wheel, and the owners it keeps, go while the loop's other services
  // still exist: an owner's members (a channel, a socket) need theirs.
  void shutdown() override { wheel_.reset(); }
  std::optional<TimerWheel> wheel_;
};

}  // namespace

TimerWheel& LoopWheel(const boost::asio::any_io_executor& executor) {
  boost::asio::execution_context& context = boost::asio::query(executor, boost::asio::execution::context);
  return boost::asio::use_service<WheelService>(context).Wheel(executor);
}

}  // namespace quorvel
