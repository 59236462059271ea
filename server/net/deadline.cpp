/*
 * Keeps at most one wait pending and compares the clock with at_ whenever it ends, so an early or
 * cancelled wait is just a prompt to look again.
 */
#include "server/net/deadline.hpp"

namespace quorvel {

Deadline::Deadline(const boost::asio::any_io_executor& executor, std::function<void()> on_passed)
    : timer_(executor), on_passed_(std::move(on_passed)) {}

void Deadline::Set(Clock::time_point at, const std::shared_ptr<void>& owner) {
  // A later time is only stored; OnTimer finds it when the older wait ends.
  at_ = at;
  if (stopped_ || passed_) return;
  if (!watching_) {
    watching_ = true;
    timer_.expires_at(at);
    Watch(owner);
  } else if (timer_.expiry() > at) {
    timer_.expires_at(at);  // the waiting handler is woken and waits again
  }
}

void Deadline::Stop() {
  stopped_ = true;
  timer_.cancel();
}

void Deadline::Watch(std::shared_ptr<void> owner) {
  timer_.async_wait([this, owner = std::move(owner)](boost::system::error_code) mutable { OnTimer(std::move(owner)); });
}

void Deadline::OnTimer(std::shared_ptr<void> owner) {
  if (stopped_) return;
  if (Clock::now() >= at_) {
    // Set before the callback, which thus sees Passed() as true.
    passed_ = true;
    on_passed_();
    return;
  }
  timer_.expires_at(at_);
  Watch(std::move(owner));
}

}  // namespace quorvel
