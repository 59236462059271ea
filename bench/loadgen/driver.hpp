#pragma once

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
