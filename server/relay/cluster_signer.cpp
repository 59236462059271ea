/*
 * Protects what relays send each other, with two keys derived from one cluster key: one
 * authenticates messages, the other encrypts. Sign wraps a body in JSON with a time, a nonce and a
 * MAC; Verify recomputes the MAC, then checks the time and whether the message was taken before.
 * Seal and Open are separate from that and encrypt a text with AES-GCM. Verify changes seen_,
 * taken_ and floor_ without locking, so calls on one signer must not overlap.
 */
#include "server/relay/cluster_signer.hpp"

#include <openssl/crypto.h>

#include <cstring>

#include <boost/json.hpp>

#include "core/aes_gcm.hpp"
#include "core/base64.hpp"
#include "core/bytes.hpp"
#include "core/hex.hpp"
#include "core/hkdf.hpp"
#include "core/random.hpp"

namespace quorvel {

namespace json = boost::json;

namespace {

// Relays that talk to each other must agree on these texts: a change to any of them changes the
// MACs or the derived keys. The two info texts differ so that signing and sealing do not share a
// key.
constexpr std::string_view kMacLabel = "quorvel/v1:cluster-message";
constexpr std::string_view kKeySalt = "quorvel/v1:cluster-key";
constexpr std::string_view kKeyInfo = "quorvel/v1:cluster-mac";
constexpr std::string_view kSealInfo = "quorvel/v1:cluster-seal";
constexpr int64_t kVersion = 1;
constexpr size_t kNonceBytes = 16;

int64_t Millis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::array<uint8_t, 8> BigEndian(int64_t value) {
  std::array<uint8_t, 8> out{};
  const auto bits = static_cast<uint64_t>(value);
  // The highest byte comes first: 258 ends in the bytes 1 and 2, after six zeros.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  return out;
}

// The field `name` of `o` as a string of exactly `bytes` bytes in hex.
std::optional<std::vector<uint8_t>> HexField(const json::object& o, std::string_view name, size_t bytes) {
  const json::value* v = o.if_contains(name);
  // The length is checked before decoding, so callers can rely on the exact size: a 16-byte nonce
  // must have 32 digits.
  if (v == nullptr || !v->is_string() || v->as_string().size() != 2 * bytes) return std::nullopt;
  Result<std::vector<uint8_t>> decoded = HexDecode(v->as_string());
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace

Result<ClusterSigner> ClusterSigner::FromKey(std::string_view cluster_key, size_t remembered) {
  std::array<uint8_t, 32> key{};
  if (Status err = HkdfSha256(BytesOf(cluster_key), BytesOf(kKeySalt), BytesOf(kKeyInfo), key)) return *err;
  std::array<uint8_t, 32> seal_key{};
  if (Status err = HkdfSha256(BytesOf(cluster_key), BytesOf(kKeySalt), BytesOf(kSealInfo), seal_key)) return *err;
  return ClusterSigner(key, seal_key, remembered);
}

ClusterSigner::~ClusterSigner() {
  // A plain memset before destruction could be optimized away; OPENSSL_cleanse is not.
  OPENSSL_cleanse(key_.data(), key_.size());
  OPENSSL_cleanse(seal_key_.data(), seal_key_.size());
}

// The result is the nonce in hex, a colon, then the ciphertext with its tag in base64. The nonce
// is drawn afresh for each call because the key stays the same, and AES-GCM loses its protection
// when a nonce repeats under one key.
Result<std::string> ClusterSigner::Seal(std::string_view plain) const {
  Nonce nonce{};
  if (Status err = FillRandom(nonce)) return *err;
  Result<AesGcm> gcm = AesGcm::New(seal_key_);
  if (!gcm) return gcm.Err();
  std::vector<uint8_t> sealed(plain.size() + AesGcm::kTagSize);
  if (Status err = gcm->Seal(nonce, BytesOf(plain), sealed)) return *err;
  return HexEncode(nonce) + ":" + Base64Encode(sealed);
}

Result<std::string> ClusterSigner::Open(std::string_view sealed) const {
  const size_t colon = sealed.find(':');
  // Also catches a missing colon, as npos is no valid length. The fixed position makes the decoded
  // nonce exactly fill the array it is copied to.
  if (colon != 2 * Nonce{}.size()) return Error("cluster seal: malformed");
  Result<std::vector<uint8_t>> nonce_bytes = HexDecode(sealed.substr(0, colon));
  Result<std::vector<uint8_t>> data = Base64Decode(sealed.substr(colon + 1));
  if (!nonce_bytes || !data || data->size() < AesGcm::kTagSize) return Error("cluster seal: malformed");
  Nonce nonce{};
  std::copy(nonce_bytes->begin(), nonce_bytes->end(), nonce.begin());
  Result<AesGcm> gcm = AesGcm::New(seal_key_);
  if (!gcm) return gcm.Err();
  std::string plain(data->size() - AesGcm::kTagSize, '\0');
  if (Status err = gcm->Open(nonce, *data, {reinterpret_cast<uint8_t*>(plain.data()), plain.size()})) return *err;
  return plain;
}

size_t ClusterSigner::MacHash::operator()(const Sha256Mac& mac) const noexcept {
  // Only MACs under the cluster key are kept: their bytes are already
  // uniform, and nobody without the key can choose them.
  size_t h = 0;
  std::memcpy(&h, mac.data(), sizeof h);
  return h;
}

Result<Sha256Mac> ClusterSigner::Mac(const Uuid& session, int64_t at, std::span<const uint8_t> nonce,
                                     std::string_view body) const {
  const std::array<uint8_t, 8> time = BigEndian(at);
  // The fields before the body have fixed lengths, so bytes cannot shift from one field to the
  // next and give the same MAC. The session is covered by the MAC but not sent: the receiver
  // supplies it, and a message signed for another session fails.
  return HmacSha256(key_, {BytesOf(kMacLabel), session.bytes, time, nonce, BytesOf(body)});
}

Result<std::string> ClusterSigner::Sign(const Uuid& session, std::string_view body,
                                        std::chrono::system_clock::time_point now) const {
  std::array<uint8_t, kNonceBytes> nonce{};
  if (Status err = FillRandom(nonce)) throw Fault("cluster message nonce: " + err->Text());
  const int64_t at = Millis(now);
  Result<Sha256Mac> mac = Mac(session, at, nonce, body);
  if (!mac) return mac.Err();
  json::object wire{{"v", kVersion},
                    {"at", at},
                    {"nonce", HexEncode(nonce)},
                    {"mac", HexEncode(*mac)},
                    {"body", json::string_view(body.data(), body.size())}};
  return json::serialize(wire);
}

ClusterSigner::Verdict ClusterSigner::Verify(const Uuid& session, std::string_view wire,
                                             std::chrono::system_clock::time_point now) {
  auto refuse = [](ClusterRefusal why) { return Verdict{why, {}}; };
  boost::system::error_code ec;
  // With an error code, malformed text is reported here instead of thrown.
  json::value parsed = json::parse(wire, ec);
  if (ec || !parsed.is_object()) return refuse(ClusterRefusal::kMalformed);
  const json::object& o = parsed.as_object();
  const json::value* version = o.if_contains("v");
  const json::value* at = o.if_contains("at");
  const json::value* body = o.if_contains("body");
  std::optional<std::vector<uint8_t>> nonce = HexField(o, "nonce", kNonceBytes);
  std::optional<std::vector<uint8_t>> mac = HexField(o, "mac", std::tuple_size_v<Sha256Mac>);
  if (version == nullptr || !version->is_int64() || version->as_int64() != kVersion || at == nullptr ||
      !at->is_int64() || body == nullptr || !body->is_string() || !nonce || !mac) {
    return refuse(ClusterRefusal::kMalformed);
  }
  const int64_t signed_at = at->as_int64();
  const std::string_view text = body->as_string();

  Result<Sha256Mac> expected = Mac(session, signed_at, *nonce, text);
  // Takes the same time wherever the bytes differ, so timing does not tell how much of a guess was
  // right. It comes before the checks below so that only messages signed with the key can change
  // what is remembered.
  if (!expected || CRYPTO_memcmp(expected->data(), mac->data(), expected->size()) != 0) {
    return refuse(ClusterRefusal::kBadMac);
  }
  const int64_t now_ms = Millis(now);
  const int64_t window = std::chrono::duration_cast<std::chrono::milliseconds>(kWindow).count();
  Forget(now_ms - window);
  // Only this relay's own time is added to or subtracted from, so an extreme signed_at cannot
  // overflow. The floor refuses times for which the memory of taken messages may be incomplete.
  if (signed_at < now_ms - window || signed_at > now_ms + window || signed_at <= floor_) {
    return refuse(ClusterRefusal::kStale);
  }
  // The MAC serves as the message's identity: the random nonce makes it differ even when the same
  // body is signed twice in one millisecond.
  if (!seen_.insert(*expected).second) return refuse(ClusterRefusal::kReplayed);
  taken_.push_back(Taken{signed_at, *expected});
  // Again, as the new entry may exceed the bound on remembered messages.
  Forget(now_ms - window);
  return Verdict{std::nullopt, std::string(text)};
}

// Forgets from the front, in order of arrival, what is out of the window or over the bound.
// Raising the floor keeps a forgotten message from being taken again: with a bound of 2 and times
// 100, 105 and 103, the first is dropped and the floor becomes 100, so anything signed at 100 or
// earlier is then stale, new messages included.
void ClusterSigner::Forget(int64_t oldest_in_window) {
  while (!taken_.empty() && (taken_.front().at < oldest_in_window || taken_.size() > remembered_)) {
    floor_ = std::max(floor_, taken_.front().at);
    seen_.erase(taken_.front().mac);
    taken_.pop_front();
  }
}

}  // namespace quorvel
