#pragma once

// Which conversations an operator holds, as this relay knows it: while one
// is held, its visitor's messages go to the consoles and not to the
// backends, and the backends' replies for it are refused. The store keeps
// the holds (so that they outlive a restart and are shared by relays of one
// store); this is its copy for the hot path, which asks for every message.
// Relays of a shared store tell each other of a change at once and read
// the store's list again every few seconds, which mends a word lost on the
// way.
//
// One mutex; a relay where nothing is held answers without taking it.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/uuid.hpp"

namespace quorvel {

class HoldBook {
 public:
  // The operator who holds the session, if one does.
  std::optional<std::string> Holder(const Uuid& session) const;
  bool Held(const Uuid& session) const { return Holder(session).has_value(); }
  // `holder` holds the session from now on; empty: nobody does.
  void Set(const Uuid& session, const std::string& holder);
  // The store's list, whole.
  void Replace(const std::vector<std::pair<std::string, std::string>>& holders);

 private:
  mutable std::mutex mu_;
  std::unordered_map<Uuid, std::string> held_;
  std::atomic<size_t> size_ = 0;
};

}  // namespace quorvel
