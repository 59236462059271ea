/*
 * Keeps a locked map from session to holder and mirrors its size in an atomic, which lets Holder
 * answer without the lock while the map is empty; whatever changes the map must therefore store
 * the new size before unlocking.
 */
#include "server/relay/hold_book.hpp"

namespace quorvel {

std::optional<std::string> HoldBook::Holder(const Uuid& session) const {
  if (size_.load(std::memory_order_acquire) == 0) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = held_.find(session);
  if (it == held_.end()) return std::nullopt;
  return it->second;
}

void HoldBook::Set(const Uuid& session, const std::string& holder) {
  std::lock_guard lock(mu_);
  if (holder.empty()) {
    held_.erase(session);
  } else {
    held_[session] = holder;
  }
  size_.store(held_.size(), std::memory_order_release);
}

void HoldBook::Replace(const std::vector<std::pair<std::string, std::string>>& holders) {
  // Built before locking, so parsing a long list does not hold up Holder. Entries whose id does
  // not parse are left out.
  std::unordered_map<Uuid, std::string> fresh;
  for (const auto& [session, holder] : holders) {
    if (Result<Uuid> id = ParseUuid(session)) fresh.emplace(*id, holder);
  }
  std::lock_guard lock(mu_);
  held_ = std::move(fresh);
  size_.store(held_.size(), std::memory_order_release);
}

}  // namespace quorvel
