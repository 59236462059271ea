#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace quorvel {

// The deadlines of many connections of one event loop (pings, reads, writes,
// closes) on one timer, each due to the wheel's tick: a connection holds a
// small entry instead of timers of its own, and an idle one holds no pending
// timer operation. The timer runs only while an entry is armed.
//
// A wheel and its entries belong to the thread that runs its event loop:
// every call is made there, and fired entries run there.
class TimerWheel {
 public:
  using Clock = std::chrono::steady_clock;

  // A deadline a connection embeds. It fires at most once per Schedule;
  // rescheduling moves it, and destroying it cancels it. While armed, the
  // wheel may keep its owner alive (see Schedule).
  class Entry {
   public:
    using Fire = void (*)(void* owner);

    Entry(void* owner, Fire fire) : owner_(owner), fire_(fire) {}
    ~Entry() { Cancel(); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    bool Armed() const { return wheel_ != nullptr; }
    Clock::time_point Due() const { return due_; }
    void Cancel();

   private:
    friend class TimerWheel;
    Entry* prev_ = nullptr;
    Entry* next_ = nullptr;
    TimerWheel* wheel_ = nullptr;
    size_t slot_ = 0;  // its list: a slot of the wheel, or the one firing now
    Clock::time_point due_{};
    void* owner_;
    Fire fire_;
    std::shared_ptr<void> keep_;
  };

  // `tick`: the granularity of every deadline; an entry fires within a tick
  // after it is due (entries due at the same tick fire in no set order).
  // `slots`: how many ticks one turn of the wheel covers.
  TimerWheel(boost::asio::any_io_executor executor, Clock::duration tick, size_t slots = 1024);
  // Entries still armed are cancelled. Only once its event loop has
  // stopped running.
  ~TimerWheel();
  TimerWheel(const TimerWheel&) = delete;
  TimerWheel& operator=(const TimerWheel&) = delete;

  // Arms or moves an entry; one already due fires on the next tick. `keep`
  // (the entry's owner, usually) is held until the entry has fired or is
  // cancelled, or the wheel goes with its loop: an owner that is kept only
  // by its deadlines is then let go of rather than leaked.
  void Schedule(Entry& entry, Clock::time_point due, std::shared_ptr<void> keep = nullptr);
  size_t Armed() const { return armed_; }

 private:
  // The tick that ends at or before t: tick n ends at origin + n * tick.
  uint64_t TickOf(Clock::time_point t) const;
  void Link(Entry& entry, size_t slot);
  // Returns what the entry kept, for the caller to let go of once it is done
  // with the entry: that may destroy it.
  [[nodiscard]] std::shared_ptr<void> Unlink(Entry& entry);
  void StartTimer();
  void OnTick();

  const Clock::duration tick_;
  const Clock::time_point origin_;
  // One list per slot, and after them the entries due at the tick that is
  // being run.
  std::vector<Entry*> lists_;
  const size_t slots_;
  uint64_t done_tick_;  // every slot up to this tick has been looked at
  size_t armed_ = 0;
  bool timer_running_ = false;
  boost::asio::steady_timer timer_;
};

// The wheel of the event loop that runs `executor`, made on first use with
// a tick of 10 ms and going with the loop. Only for loops run by one thread,
// as the server's are.
TimerWheel& LoopWheel(const boost::asio::any_io_executor& executor);

}  // namespace quorvel
