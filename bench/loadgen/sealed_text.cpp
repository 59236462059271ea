/*
 * Rebuilds the nonce from the session and the text's number, then decrypts with it, handing the
 * first failing step's error back to the caller.
 */
#include "sealed_text.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "core/aes_gcm.hpp"
#include "core/base64.hpp"
#include "core/bytes.hpp"
#include "core/hmac_sha256.hpp"

namespace quorvel::bench {

Result<std::string> OpenSealed(const Session& session, uint8_t direction, uint64_t seq_num,
                               std::span<const uint8_t> salt, std::string_view sealed_base64) {
  Result<std::vector<uint8_t>> sealed = Base64Decode(sealed_base64);
  if (!sealed) return sealed.Err();
  // Keeps the size subtraction below from wrapping around; input of exactly the tag's size passes
  // and, if it authenticates, yields an empty string.
  if (sealed->size() < AesGcm::kTagSize) return Error("sealed text shorter than its tag");
  std::array<uint8_t, 8> seq{};
  // Most significant byte first: 0x0102 becomes six zero bytes, then 01 and 02.
  for (size_t i = 0; i < seq.size(); ++i) seq[i] = static_cast<uint8_t>(seq_num >> (56 - 8 * i));
  const std::array<uint8_t, 1> dir{direction};
  Result<Sha256Mac> mac =
      HmacSha256(session.SharedKey, {BytesOf("quorvel/v1:gcm-nonce"), session.Id.bytes, salt, seq, dir});
  if (!mac) return mac.Err();
  Nonce nonce{};
  std::copy_n(mac->begin(), nonce.size(), nonce.begin());
  Result<AesGcm> gcm = AesGcm::New(session.SharedKey);
  if (!gcm) return gcm.Err();
  std::string plain(sealed->size() - AesGcm::kTagSize, '\0');
  if (Status err = gcm->Open(nonce, *sealed, {reinterpret_cast<uint8_t*>(plain.data()), plain.size()})) return *err;
  return plain;
}

}  // namespace quorvel::bench
