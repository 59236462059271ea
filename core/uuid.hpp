#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quorvel {

// A 16-byte UUID, bytes in the order of its text form.
struct Uuid {
  std::array<uint8_t, 16> bytes{};

  // 36 characters, lower-case hexadecimal in groups 8-4-4-4-12.
  std::string String() const;
  bool IsZero() const;

  auto operator<=>(const Uuid&) const = default;
};

// A version-4 random UUID. A failing random source raises a Fault.
Uuid NewUuidV4();

// Reads, hexadecimal digits in either case:
//   xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx
//   xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx
//   {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}   (any one character either side)
//   urn:uuid:xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx   (prefix in any case)
// Errors: "invalid UUID length: N", "invalid urn prefix: \"...\"" (the first
// nine characters, quoted) and "invalid UUID format".
Result<Uuid> ParseUuid(std::string_view text);

}  // namespace quorvel

template <>
struct std::hash<quorvel::Uuid> {
  size_t operator()(const quorvel::Uuid& id) const noexcept;
};
