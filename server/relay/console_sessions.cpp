/*
 * Keeps the signed-in sessions in a map from id to Entry and draws the random ids and tokens.
 * There is no timer: expiry is judged when a session is looked up, so an expired entry stays in
 * the map, and counts in Size, until Find meets it or MakeRoom sweeps a full table. The public
 * methods take the lock themselves, while Expired and MakeRoom rely on their caller holding it.
 */
#include "server/relay/console_sessions.hpp"

#include <openssl/crypto.h>

#include <array>
#include <cstdint>

#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/random.hpp"

namespace quorvel {

std::string RandomToken() {
  // OWASP asks for at least 64 bits of entropy in a session id; 256 leave
  // no doubt, and come from the same source as the channel's keys.
  std::array<uint8_t, 32> bytes{};
  // A Status that holds a value is a failure; throwing keeps the still zeroed bytes from becoming
  // a token.
  if (Status err = FillRandom(bytes)) throw Fault(err->Text());
  std::string token = Base64Encode(bytes);
  while (!token.empty() && token.back() == '=') token.pop_back();
  for (char& c : token) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return token;
}

bool SameToken(std::string_view a, std::string_view b) {
  // The sizes must match first, because CRYPTO_memcmp reads a.size() bytes from both.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool ConsoleSessions::Expired(const Entry& entry, Clock::time_point now) const {
  // `opened` never moves, so even a session in constant use ends at the absolute limit. Reaching a
  // limit exactly counts as expired.
  return now - entry.used >= limits_.idle || now - entry.opened >= limits_.absolute;
}

void ConsoleSessions::MakeRoom(Clock::time_point now) {
  if (sessions_.size() < limits_.max_sessions) return;
  // Expired entries go first, so a live session is pushed out only when the sweep freed nothing.
  std::erase_if(sessions_, [&](const auto& item) { return Expired(item.second, now); });
  if (sessions_.size() < limits_.max_sessions) return;
  auto oldest = sessions_.begin();
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->second.used < oldest->second.used) oldest = it;
  }
  sessions_.erase(oldest);
}

std::string ConsoleSessions::Open(std::string name, Clock::time_point now) {
  std::string id = RandomToken();
  Entry entry{ConsoleSession{std::move(name), RandomToken()}, now, now};
  std::lock_guard lock(mu_);
  MakeRoom(now);
  sessions_.insert_or_assign(id, std::move(entry));
  return id;
}

std::optional<ConsoleSession> ConsoleSessions::Find(std::string_view id, Clock::time_point now) {
  std::lock_guard lock(mu_);
  const auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return std::nullopt;
  if (Expired(it->second, now)) {
    sessions_.erase(it);
    return std::nullopt;
  }
  it->second.used = now;
  // A copy, still usable after the lock is released and the entry erased.
  return it->second.session;
}

bool ConsoleSessions::Alive(std::string_view id, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  const auto it = sessions_.find(std::string(id));
  return it != sessions_.end() && !Expired(it->second, now);
}

void ConsoleSessions::Close(std::string_view id) {
  std::lock_guard lock(mu_);
  sessions_.erase(std::string(id));
}

size_t ConsoleSessions::Size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

}  // namespace quorvel
