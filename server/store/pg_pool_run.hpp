#pragma once

// PgPool::Run, kept out of pg_pool.hpp so that only the files that await
// PostgreSQL work include Asio for it.

#include <utility>

#include "server/store/pg_pool.hpp"
#include "server/store/run_on.hpp"

namespace quorvel {

template <class F>
auto PgPool::Run(F fn) {
  return store_detail::RunOn(*this, std::move(fn));
}

}  // namespace quorvel
