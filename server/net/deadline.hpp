#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace quorvel {

// A point in time after which something must stop, watched by one timer.
// The timer is moved only when it would fire too late: deadlines mostly move
// later, so moving one costs no timer operation, and a timer that fires
// early simply waits again. When the deadline passes, the callback runs
// once, on the timer's executor.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  Deadline(const boost::asio::any_io_executor& executor, std::function<void()> on_passed);

  // Watches `at`; `owner` is kept alive while the timer waits.
  void Set(Clock::time_point at, const std::shared_ptr<void>& owner);
  // Nothing to watch for now: the timer rests until the next Set.
  void Clear() { at_ = Clock::time_point::max(); }
  // Watches no more, for good.
  void Stop();
  bool Passed() const { return passed_; }

 private:
  void Watch(std::shared_ptr<void> owner);
  void OnTimer(std::shared_ptr<void> owner);

  boost::asio::steady_timer timer_;
  std::function<void()> on_passed_;
  Clock::time_point at_ = Clock::time_point::max();
  bool watching_ = false;
  bool passed_ = false;
  bool stopped_ = false;
};

}  // namespace quorvel
