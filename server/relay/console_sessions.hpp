#pragma once

// The operators' console sessions, held in this relay's memory only.
//
// A session is found by its id, a 256-bit value from the secure random
// source sent as the console's cookie; it carries the operator's name and
// its own CSRF token (a synchronizer token, drawn with it). Following
// OWASP's session management guidance, both timeouts are kept here on the
// server, whatever the browser does with its cookie: a session unused for
// the idle timeout, or older than the absolute timeout, is gone. The store
// is bounded: when it is full, a new session pushes out the one unused the
// longest, so that no number of sign-ins grows the relay's memory.
//
// One mutex guards the table; every verb is short. Sessions do not outlive
// the process and are not shared between relays: an operator signs in to
// the relay they reach.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorvel {

struct ConsoleSessionLimits {
  std::chrono::steady_clock::duration idle = std::chrono::minutes(30);
  std::chrono::steady_clock::duration absolute = std::chrono::hours(12);
  size_t max_sessions = 1024;
};

// What a live session holds.
struct ConsoleSession {
  std::string name;  // the operator's
  std::string csrf;  // the synchronizer token its pages send back
};

class ConsoleSessions {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ConsoleSessions(ConsoleSessionLimits limits = {}) : limits_(limits) {}

  // A new session for the operator, with a fresh id and token. Returns the
  // id.
  std::string Open(std::string name, Clock::time_point now = Clock::now());
  // The live session of the id, its idle time restarted; none for an
  // unknown or expired id (an expired one is dropped).
  std::optional<ConsoleSession> Find(std::string_view id, Clock::time_point now = Clock::now());
  // Whether the id's session is live, without counting this as its use.
  bool Alive(std::string_view id, Clock::time_point now = Clock::now()) const;
  // Ends the session (sign-out, or a new sign-in on the same browser).
  void Close(std::string_view id);

  size_t Size() const;

 private:
  struct Entry {
    ConsoleSession session;
    Clock::time_point opened;
    Clock::time_point used;
  };

  bool Expired(const Entry& entry, Clock::time_point now) const;
  // With the lock held: makes room for one more.
  void MakeRoom(Clock::time_point now);

  const ConsoleSessionLimits limits_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> sessions_;
};

// A fresh random token: 32 bytes from the secure random source in base64url
// without padding (43 characters), safe in a cookie, a form and a header.
std::string RandomToken();

// Whether two tokens are equal, in time that depends on their length only.
bool SameToken(std::string_view a, std::string_view b);

}  // namespace quorvel
