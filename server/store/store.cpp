/*
 * Defaults for a store of one relay: claiming yields an empty list, watching ignores both
 * functions.
 */
#include "server/store/store.hpp"

namespace quorvel {

boost::asio::awaitable<Result<std::vector<PendingDelivery>>> Store::ClaimWaiting(size_t) {
  co_return std::vector<PendingDelivery>();
}

void Store::WatchWaiting(std::function<void()>, std::function<bool()>) {}

}  // namespace quorvel
