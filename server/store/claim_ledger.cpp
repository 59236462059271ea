/*
 * Accounts for message claims under one mutex. Begin counts a statement against the current
 * generation, and its ticket must come back once, through Claimed or Failed. A failure opens a new
 * generation; once no older statement runs, Unsettled describes what to let go, and Settled,
 * called after that is done, forgets the older names.
 */
#include "server/store/claim_ledger.hpp"

#include "core/uuid.hpp"

namespace quorvel {

ClaimLedger::ClaimLedger() { names_[0] = NewUuidV4().String(); }

ClaimLedger::Ticket ClaimLedger::Begin(std::optional<std::string> message_id) {
  std::lock_guard lock(mu_);
  ++running_[generation_];
  // Held before the statement runs: a settlement meanwhile keeps it.
  if (message_id) held_.insert(*message_id);
  return Ticket{generation_, names_.at(generation_), std::move(message_id)};
}

void ClaimLedger::Claimed(const Ticket& ticket, const std::vector<std::string>& claimed, bool took_ticket_message) {
  std::lock_guard lock(mu_);
  held_.insert(claimed.begin(), claimed.end());
  // Comes after the insert, so the ticket's message is dropped even if `claimed` lists it.
  if (ticket.message_id && !took_ticket_message) held_.erase(*ticket.message_id);
  // An entry left at 0 would look to Unsettled like a statement still running and hold settling
  // back.
  if (--running_[ticket.generation] == 0) running_.erase(ticket.generation);
}

// If two statements of generation 0 fail, the first moves generation_ to 1 and the second, no
// longer current, adds no name.
void ClaimLedger::Failed(const Ticket& ticket) {
  std::lock_guard lock(mu_);
  if (ticket.message_id) held_.erase(*ticket.message_id);
  if (--running_[ticket.generation] == 0) running_.erase(ticket.generation);
  // Later claims go under a new name, so that these can be told apart.
  if (ticket.generation == generation_) names_[++generation_] = NewUuidV4().String();
}

void ClaimLedger::Delivered(const std::string& message_id) {
  std::lock_guard lock(mu_);
  held_.erase(message_id);
  delivered_[message_id] = false;
}

void ClaimLedger::Removed(const std::vector<std::string>& message_ids) {
  std::lock_guard lock(mu_);
  for (const std::string& id : message_ids) delivered_.erase(id);
}

void ClaimLedger::RemoveFailed(const std::string& message_id) {
  std::lock_guard lock(mu_);
  if (auto it = delivered_.find(message_id); it != delivered_.end()) it->second = true;
}

std::vector<std::string> ClaimLedger::ToRemove() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, failed] : delivered_) {
    if (failed) ids.push_back(id);
  }
  return ids;
}

std::vector<std::string> ClaimLedger::Names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& [generation, name] : names_) names.push_back(name);
  return names;
}

std::optional<ClaimLedger::Settlement> ClaimLedger::Unsettled() const {
  std::lock_guard lock(mu_);
  if (names_.size() == 1) return std::nullopt;
  // Keys are ordered, so the first is the oldest: with generation_ at 2, a running 1 holds
  // settling back, a running 2 does not.
  if (!running_.empty() && running_.begin()->first < generation_) return std::nullopt;
  Settlement s;
  for (const auto& [generation, name] : names_) {
    if (generation < generation_) s.release.push_back(name);
  }
  s.keep_name = names_.at(generation_);
  s.through = generation_;
  s.keep.assign(held_.begin(), held_.end());
  for (const auto& [id, failed] : delivered_) s.keep.push_back(id);
  return s;
}

void ClaimLedger::Settled(const Settlement& settlement) {
  std::lock_guard lock(mu_);
  // Keeps `through` itself and what a later failure added: of names 0 to 3 settled through 2, 2
  // and 3 stay.
  names_.erase(names_.begin(), names_.lower_bound(settlement.through));
}

ClaimLedger::Settlement ClaimLedger::Final() const {
  std::lock_guard lock(mu_);
  Settlement s;
  // Unlike Unsettled, this releases the current name too and leaves held_ out of `keep`.
  for (const auto& [generation, name] : names_) s.release.push_back(name);
  s.keep_name = names_.at(generation_);
  s.through = generation_;
  for (const auto& [id, failed] : delivered_) s.keep.push_back(id);
  return s;
}

}  // namespace quorvel
