/*
 * Puts a shortened SHA-256 of some content into a file name and recognises such names again.
 * Building a name and checking one both cut it where FileExtension says, so the two agree only
 * while they share that rule.
 */
#include "server/assets/content_address.hpp"

#include <openssl/evp.h>

#include <memory>

#include "core/error.hpp"

namespace quorvel {

std::string ContentDigest(std::initializer_list<std::string_view> parts) {
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  for (std::string_view part : parts) {
    ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
  }
  ok = ok && EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) == 1;
  // A failed OpenSSL step leaves ok false and the later ones are skipped, so a partial digest
  // never becomes a name.
  if (!ok || len < 8) throw Fault("assets: SHA-256 failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < 8; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

std::string_view FileExtension(std::string_view name) {
  const size_t dot = name.rfind('.');
  // A dot in a folder name does not count: "a.b/c" has a slash after its last dot and gives an
  // empty extension.
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return {};
  return name.substr(dot);
}

std::string ContentAddressedName(std::string_view name, std::string_view digest) {
  const std::string_view ext = FileExtension(name);
  std::string addressed(name.substr(0, name.size() - ext.size()));
  addressed += '.';
  addressed += digest;
  addressed += ext;
  return addressed;
}

bool CarriesDigest(std::string_view name, std::string_view digest) {
  if (digest.empty()) return false;
  const std::string marker = "." + std::string(digest);
  const std::string_view ext = FileExtension(name);
  // In "logo.<d>" the digest itself is found as the extension; the size check refuses a bare
  // ".<d>".
  if (ext == marker) return name.size() > marker.size();  // a name without an extension of its own
  const std::string_view stem = name.substr(0, name.size() - ext.size());
  return stem.size() > marker.size() && stem.ends_with(marker);
}

}  // namespace quorvel
