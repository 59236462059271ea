#include "server/relay/password_hash.hpp"

#include <argon2.h>

#include <array>
#include <charconv>
#include <optional>

#include "core/random.hpp"

namespace quorvel {
namespace {

constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
// Salt and hash lengths a line may carry: libargon2's floors, and a ceiling
// far above what any tool writes, so that a check allocates little.
constexpr size_t kLeastSalt = ARGON2_MIN_SALT_LENGTH;
constexpr size_t kLeastHash = ARGON2_MIN_OUTLEN;
constexpr size_t kMostBytes = 64;

// Takes `prefix` off the front of `text`.
bool Take(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// A decimal number without a sign or leading zeros, as libargon2 reads it.
std::optional<uint32_t> TakeNumber(std::string_view& text) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || (digits > 1 && text[0] == '0')) return std::nullopt;
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + digits, value);
  if (ec != std::errc()) return std::nullopt;
  text.remove_prefix(digits);
  return value;
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  return c == '+' ? 62 : 63;
}

// The length in bytes of unpadded base64 text, or none when it is not the
// canonical encoding of whole bytes (libargon2 refuses stray low bits).
std::optional<size_t> Base64Length(std::string_view text) {
  for (char c : text) {
    if (!IsBase64Char(c)) return std::nullopt;
  }
  const size_t rest = text.size() % 4;
  if (rest == 1) return std::nullopt;
  if (rest != 0) {
    const int spare_bits = rest == 2 ? 4 : 2;
    if ((Base64Value(text.back()) & ((1 << spare_bits) - 1)) != 0) return std::nullopt;
  }
  return text.size() / 4 * 3 + (rest == 0 ? 0 : rest - 1);
}

}  // namespace

Result<std::string> HashPassword(std::string_view password, Argon2idCosts costs) {
  std::array<uint8_t, kSaltBytes> salt{};
  if (Status failed = FillRandom(salt)) return *failed;
  const size_t length = argon2_encodedlen(costs.passes, costs.memory_kib, costs.lanes, kSaltBytes,
                                          kHashBytes, Argon2_id);
  std::string encoded(length, '\0');
  const int rc = argon2id_hash_encoded(costs.passes, costs.memory_kib, costs.lanes, password.data(),
                                       password.size(), salt.data(), salt.size(), kHashBytes,
                                       encoded.data(), encoded.size());
  if (rc != ARGON2_OK) return Error(std::string("argon2: ") + argon2_error_message(rc));
  encoded.resize(encoded.find('\0'));
  return encoded;
}

Result<Argon2idCosts> ReadPasswordHash(std::string_view encoded) {
  const Error not_argon2id("not an Argon2id hash ($argon2id$v=19$m=...,t=...,p=...$salt$hash)");
  std::string_view text = encoded;
  if (!Take(text, "$argon2id$v=19$m=")) return not_argon2id;
  const std::optional<uint32_t> memory = TakeNumber(text);
  if (!memory || !Take(text, ",t=")) return not_argon2id;
  const std::optional<uint32_t> passes = TakeNumber(text);
  if (!passes || !Take(text, ",p=")) return not_argon2id;
  const std::optional<uint32_t> lanes = TakeNumber(text);
  if (!lanes || !Take(text, "$")) return not_argon2id;
  const Argon2idCosts costs{*memory, *passes, *lanes};

  const size_t dollar = text.find('$');
  if (dollar == std::string_view::npos) return not_argon2id;
  const std::optional<size_t> salt = Base64Length(text.substr(0, dollar));
  const std::optional<size_t> hash = Base64Length(text.substr(dollar + 1));
  if (!salt || !hash) return not_argon2id;
  if (*salt < kLeastSalt || *salt > kMostBytes) {
    return Error("the salt must be " + std::to_string(kLeastSalt) + " to " + std::to_string(kMostBytes) +
                 " bytes");
  }
  if (*hash < kLeastHash || *hash > kMostBytes) {
    return Error("the hash must be " + std::to_string(kLeastHash) + " to " + std::to_string(kMostBytes) +
                 " bytes");
  }
  if (costs.lanes < 1 || costs.lanes > kMostCosts.lanes || costs.passes < 1 ||
      costs.passes > kMostCosts.passes || costs.memory_kib < 8 * costs.lanes ||
      costs.memory_kib > kMostCosts.memory_kib) {
    return Error("costs out of range (m from 8 KiB a lane to " + std::to_string(kMostCosts.memory_kib) +
                 ", t from 1 to " + std::to_string(kMostCosts.passes) + ", p from 1 to " +
                 std::to_string(kMostCosts.lanes) + ")");
  }
  return costs;
}

bool PasswordMatches(const std::string& encoded, std::string_view password) {
  // libargon2 compares the final bytes in constant time; any failure other
  // than a mismatch (memory, a malformed hash) is also a refusal.
  return argon2id_verify(encoded.c_str(), password.data(), password.size()) == ARGON2_OK;
}

}  // namespace quorvel
