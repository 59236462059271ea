/*
 * Seals and opens messages through OpenSSL's EVP interface, one cipher context to each AesGcm
 * object. New loads the key; Seal and Open then set only the direction and the nonce, so the key
 * schedule is not worked out again for each message. Both rewrite the shared context, so two
 * threads must not use one object at once. The nonce is taken as given: the caller must not repeat
 * one under the same key, or GCM loses its protection.
 */
#include "core/aes_gcm.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>

#include <climits>

#include "core/openssl_error.hpp"

namespace quorvel {

namespace {

// Fetched once: looking an algorithm up costs more than sealing a short
// message.
const EVP_CIPHER* Aes256Gcm() {
  static const CipherHandle cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  return cipher.get();
}

// EVP lengths are ints.
constexpr size_t kMaxLength = INT_MAX - AesGcm::kTagSize;

}  // namespace

Result<AesGcm> AesGcm::New(const AeadKey& key) {
  const EVP_CIPHER* cipher = Aes256Gcm();
  CipherCtxHandle ctx(EVP_CIPHER_CTX_new());
  // The key schedule is the same both ways; Seal and Open pick the
  // direction when they set the nonce.
  if (cipher == nullptr || !ctx ||
      EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), nullptr, 1, nullptr) != 1) {
    return OpenSslError("cipher: AES-256-GCM set-up failed");
  }
  return AesGcm(std::move(ctx));
}

Status AesGcm::Seal(const Nonce& nonce, std::span<const uint8_t> plain, std::span<uint8_t> out) {
  // The tag's room is left out of kMaxLength, so the sum cannot overflow and the cast to int below
  // keeps its value. The size must match exactly: 100 bytes of plain text need an out of 116.
  if (plain.size() > kMaxLength || out.size() != plain.size() + kTagSize) {
    return Error("cipher: message too large");
  }
  int written = 0;
  int final_written = 0;
  // The order is fixed: nonce, data, final, and only then the tag, which does not exist before the
  // final step. GCM adds no padding, so the ciphertext is as long as the plain text and the tag
  // starts at plain.size().
  if (EVP_CipherInit_ex2(ctx_.get(), nullptr, nullptr, nonce.data(), 1, nullptr) != 1 ||
      EVP_EncryptUpdate(ctx_.get(), out.data(), &written, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx_.get(), out.data() + written, &final_written) != 1 ||
      static_cast<size_t>(written + final_written) != plain.size() ||
      EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out.data() + plain.size()) != 1) {
    return OpenSslError("cipher: sealing failed");
  }
  return std::nullopt;
}

Status AesGcm::Open(const Nonce& nonce, std::span<const uint8_t> sealed, std::span<uint8_t> out) {
  const Error auth_failed("cipher: message authentication failed");
  if (sealed.size() < kTagSize) return auth_failed;
  const size_t length = sealed.size() - kTagSize;
  if (length > kMaxLength || out.size() != length) return Error("cipher: message too large");
  int written = 0;
  int final_written = 0;
  // The expected tag, the last 16 bytes of sealed, has to be in the context before the final step,
  // which compares it. The control call takes a non-const pointer, hence the cast.
  if (EVP_CipherInit_ex2(ctx_.get(), nullptr, nullptr, nonce.data(), 0, nullptr) != 1 ||
      EVP_DecryptUpdate(ctx_.get(), out.data(), &written, sealed.data(), static_cast<int>(length)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          const_cast<uint8_t*>(sealed.data() + length)) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return OpenSslError("cipher: opening failed");
  }
  // Until this step succeeds, the bytes in out are unverified.
  if (EVP_DecryptFinal_ex(ctx_.get(), out.data() + written, &final_written) != 1 ||
      static_cast<size_t>(written + final_written) != length) {
    OPENSSL_cleanse(out.data(), out.size());
    // A mismatch is an ordinary outcome here; entries left in the thread's OpenSSL error queue
    // could be taken for the cause of a later failure.
    ERR_clear_error();
    return auth_failed;
  }
  return std::nullopt;
}

}  // namespace quorvel
