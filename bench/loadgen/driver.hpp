#pragma once

#include <sched.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace quorvel::bench {

// The generator's own event loop: one thread per core, like the relay's.
// Whatever still runs on it when it goes is dropped unfinished.
class Driver {
 public:
  Driver() : work_(boost::asio::make_work_guard(ioc_)) {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }

  // One thread in the idle scheduling class, which runs only on CPU time
  // that nothing else wants: hostile peers on it stand for a machine of
  // their own, pressing on the relay without taking the cores it shares
  // with the generator.
  struct Idle {};
  explicit Driver(Idle) : work_(boost::asio::make_work_guard(ioc_)) {
    threads_.emplace_back([this] {
      const sched_param param{};
      sched_setscheduler(0, SCHED_IDLE, &param);
      ioc_.run();
    });
  }
  ~Driver() {
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  template <class F>
  void Spawn(F f) {
    boost::asio::co_spawn(boost::asio::make_strand(ioc_), std::move(f), boost::asio::detached);
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace quorvel::bench
