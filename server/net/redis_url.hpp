#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quorvel {

// Where a Redis server is and how to log in to it, from
// redis://[[user]:password@]host[:port][/db].
struct RedisUrl {
  std::string host;      // a name or an address; an IPv6 literal without brackets
  uint16_t port = 6379;
  std::string user;      // empty: AUTH with the password alone
  std::string password;  // empty: no AUTH
  int db = 0;            // SELECT when not 0

  // Anything else than the form above fails with a one-line text that
  // never repeats the URL, since it may carry a password.
  static Result<RedisUrl> Parse(std::string_view text);

  // "host:port", for messages.
  std::string Address() const;
};

}  // namespace quorvel
