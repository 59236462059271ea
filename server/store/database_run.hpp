#pragma once

// Database::Run, kept out of database.hpp so that only the files that await
// database work include Asio for it.

#include <utility>

#include "server/store/database.hpp"
#include "server/store/run_on.hpp"

namespace quorvel {

template <class F>
auto Database::Run(F fn) {
  return store_detail::RunOn(*this, std::move(fn));
}

}  // namespace quorvel
