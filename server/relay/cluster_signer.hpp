#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/error.hpp"
#include "core/hmac_sha256.hpp"
#include "core/uuid.hpp"

namespace quorvel {

// Why a message from Redis was not taken: the label it is counted under.
enum class ClusterRefusal {
  kMalformed,  // not a signed message of this version
  kBadMac,     // not signed with the cluster key for this session
  kStale,      // signed outside the clock window
  kReplayed,   // taken once already
};

// Messages between relays joined by Redis, signed by the relay that sends
// them and checked by the one that takes them: whoever else can publish on
// Redis cannot speak as a relay, move a message to another session's
// channel, or replay one.
//
// On the wire, one JSON object whose body is the message itself, untouched:
//   {"v":1,"at":<ms since 1970>,"nonce":"<16 bytes, hex>","mac":"<hex>","body":"<message>"}
// mac = HMAC-SHA-256(K, "quorvel/v1:cluster-message" || session (16 bytes)
//                        || at (8 bytes, big-endian) || nonce || body),
// a fixed-width encoding with the one variable field last, so that no two
// inputs share a MAC input. K = HKDF-SHA-256 of the cluster key with the
// salt "quorvel/v1:cluster-key" and the info "quorvel/v1:cluster-mac": the
// setting itself never keys anything.
// MACs are compared in constant time.
//
// A message is taken when its MAC is right for the session of the channel it
// came on, its time is within kWindow of the receiver's clock either way,
// and its MAC has not been taken before. Taken MACs are remembered until
// they leave the window, at most kRemembered of them: when more come, the
// oldest is forgotten and nothing signed at or before it is taken any more
// (the floor). Forgetting therefore never lets a replay through; a flood of
// genuine messages only narrows the window. The nonce keeps two equal
// messages signed in the same millisecond apart.
//
// The few texts that pass between relays without being stored first (the
// pieces of a streamed reply) are also sealed: AES-256-GCM under a second
// key from the same HKDF (info "quorvel/v1:cluster-seal") with a random
// 12-byte nonce, so that Redis never holds a reply's text in the clear.
//
// Sign, Seal and Open may be called from any thread; Verify keeps the
// memory and is called by one caller at a time.
class ClusterSigner {
 public:
  static constexpr std::chrono::seconds kWindow{30};
  static constexpr size_t kRemembered = size_t{1} << 17;

  // The signer of the relays sharing `cluster_key`.
  static Result<ClusterSigner> FromKey(std::string_view cluster_key, size_t remembered = kRemembered);
  ClusterSigner(ClusterSigner&&) noexcept = default;
  ClusterSigner& operator=(ClusterSigner&&) noexcept = default;
  ~ClusterSigner();

  // `body` for `session`, signed at `now`.
  Result<std::string> Sign(const Uuid& session, std::string_view body,
                           std::chrono::system_clock::time_point now) const;

  // A text sealed for another relay: "<nonce hex>:<ciphertext and tag,
  // base64>"; and opened again.
  Result<std::string> Seal(std::string_view plain) const;
  Result<std::string> Open(std::string_view sealed) const;

  // The body of a message that came on `session`'s channel at `now`, or why
  // it is refused.
  struct Verdict {
    std::optional<ClusterRefusal> refused;
    std::string body;
  };
  Verdict Verify(const Uuid& session, std::string_view wire, std::chrono::system_clock::time_point now);

 private:
  struct MacHash {
    size_t operator()(const Sha256Mac& mac) const noexcept;
  };
  struct Taken {
    int64_t at;
    Sha256Mac mac;
  };

  ClusterSigner(std::array<uint8_t, 32> key, std::array<uint8_t, 32> seal_key, size_t remembered)
      : key_(key), seal_key_(seal_key), remembered_(remembered) {}
  Result<Sha256Mac> Mac(const Uuid& session, int64_t at, std::span<const uint8_t> nonce,
                        std::string_view body) const;
  // Forgets what left the window and what is beyond the bound, raising the
  // floor to each one forgotten.
  void Forget(int64_t oldest_in_window);

  std::array<uint8_t, 32> key_;
  std::array<uint8_t, 32> seal_key_;
  size_t remembered_;
  std::deque<Taken> taken_;  // in the order taken
  std::unordered_set<Sha256Mac, MacHash> seen_;
  int64_t floor_ = INT64_MIN;
};

}  // namespace quorvel
