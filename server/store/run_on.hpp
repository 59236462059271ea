#pragma once

// The bridge from a coroutine to a store's own threads, shared by the SQLite
// executor (Database) and the PostgreSQL pool (PgPool). A pool provides
// `Conn`, a `Task` with Run(Conn&) and Finish(), and Post(unique_ptr<Task>).

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace quorvel::store_detail {

// Runs `body` on a store thread, then, once its work is committed,
// completes `handler` on the handler's own executor with the exception
// `body` threw, if any. The work guard keeps that executor's event loop
// running meanwhile.
template <class Pool, class Handler, class Body>
class RunTask final : public Pool::Task {
 public:
  RunTask(Handler handler, Body& body)
      : handler_(std::move(handler)), work_(boost::asio::make_work_guard(handler_)), body_(body) {}

  void Run(typename Pool::Conn& conn) override {
    error_ = nullptr;
    try {
      body_(conn);
    } catch (...) {
      error_ = std::current_exception();
    }
  }

  void Finish() override {
    auto home = boost::asio::get_associated_executor(handler_);
    // The exception moves along, so that its last owner is the awaiting
    // side: an exception's reference count is invisible to the thread
    // sanitizer, which would otherwise see its release here race the read
    // of its message there.
    boost::asio::post(home, [handler = std::move(handler_), error = std::move(error_)]() mutable {
      std::move(handler)(std::move(error));
    });
  }

 private:
  Handler handler_;
  std::exception_ptr error_;
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work_;
  Body& body_;
};

template <class Pool, class F>
boost::asio::awaitable<std::invoke_result_t<F&, typename Pool::Conn&>> RunOn(Pool& pool, F fn) {
  using Conn = typename Pool::Conn;
  using R = std::invoke_result_t<F&, Conn&>;
  // Filled on the store thread; read here after the hand-back, which orders
  // the two.
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
  auto body = [&](Conn& conn) {
    if constexpr (std::is_void_v<R>) {
      fn(conn);
    } else {
      result.emplace(fn(conn));
    }
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      [&pool, &body](auto handler) {
        pool.Post(std::make_unique<RunTask<Pool, decltype(handler), decltype(body)>>(std::move(handler), body));
      },
      boost::asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace quorvel::store_detail
