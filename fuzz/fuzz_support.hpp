// Shared pieces of the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "core/session.hpp"

namespace quorvel::fuzz {

// A broken promise of the code under test: reported as a crash, so that the
// fuzzer keeps the input.
inline void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A session with a fixed id and key, as a visitor connection holds one after
// its handshake.
inline std::shared_ptr<Session> KeyedSession(uint64_t seq_in_max = 0) {
  auto session = std::make_shared<Session>();
  for (size_t i = 0; i < session->Id.bytes.size(); ++i) session->Id.bytes[i] = static_cast<uint8_t>(0xA0 + i);
  for (size_t i = 0; i < session->SharedKey.size(); ++i) session->SharedKey[i] = static_cast<uint8_t>(i + 1);
  session->SeqInMax = seq_in_max;
  return session;
}

}  // namespace quorvel::fuzz
