#pragma once

#include <chrono>
#include <string>

namespace quorvel {

// How the operators' console signs operators in.
struct ConsoleSettings {
  // The operators and their password hashes; empty: nobody can sign in, and
  // the console says how to make the file.
  std::string OperatorsFile;
  // Marks the session cookie Secure on every answer, for a console reached
  // over TLS through a proxy that is not among the trusted ones. Behind a
  // trusted proxy the cookie is Secure whenever the proxy forwards
  // X-Forwarded-Proto: https.
  bool SecureCookie = false;
  // A session unused this long, or this old, is ended on the relay.
  std::chrono::seconds IdleTimeout{std::chrono::minutes(30)};
  std::chrono::seconds AbsoluteTimeout{std::chrono::hours(12)};
};

}  // namespace quorvel
