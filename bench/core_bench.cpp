// Costs of the secure channel's operations, each next to the bare OpenSSL
// calls that do its cryptographic work, so that the overhead reads as a
// ratio.

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "core/message.hpp"
#include "core/openssl_handles.hpp"
#include "core/p256_key.hpp"
#include "core/session.hpp"

namespace quorvel {
namespace {

const std::string kText(100, 'x');

std::shared_ptr<Session> KeyedSession() {
  auto session = std::make_shared<Session>();
  session->Id = NewUuidV4();
  session->SharedKey.fill(0x42);
  return session;
}

// What the handshake does per connection: a key pair, its public key, then
// ECDH with the browser's key and HKDF.
void BM_KeyAgreement(benchmark::State& state) {
  const P256Point browser_key = P256PrivateKey::Generate()->PublicKey();
  const std::vector<uint8_t> salt(32, 0x5a);
  Session session;
  session.Id = NewUuidV4();
  for (auto _ : state) {
    if (session.NewPrivkey()) state.SkipWithError("NewPrivkey");
    benchmark::DoNotOptimize(session.Pubkey());
    if (session.DeriveSharedKey(browser_key, salt)) state.SkipWithError("DeriveSharedKey");
  }
}
BENCHMARK(BM_KeyAgreement);

// OpenSSL alone, its fastest way: generate a P-256 key pair from a group
// made beforehand and derive with a peer key that is already parsed and
// checked. No public key is encoded, no peer key parsed, no HKDF.
void BM_BareKeygenEcdh(benchmark::State& state) {
  PkeyHandle group(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  PkeyHandle peer(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  std::array<uint8_t, 32> secret{};
  for (auto _ : state) {
    PkeyCtxHandle gen(EVP_PKEY_CTX_new_from_pkey(nullptr, group.get(), nullptr));
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_keygen_init(gen.get()) != 1 || EVP_PKEY_keygen(gen.get(), &raw) != 1) {
      state.SkipWithError("keygen");
    }
    PkeyHandle key(raw);
    PkeyCtxHandle ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    size_t length = secret.size();
    if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1 ||
        EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1) {
      state.SkipWithError("derive");
    }
    benchmark::DoNotOptimize(secret);
  }
}
BENCHMARK(BM_BareKeygenEcdh);

void BM_Encrypt100(benchmark::State& state) {
  const Message plain = NewMessage(kText, KeyedSession(), true);
  for (auto _ : state) {
    Message message = plain;
    if (message.Encrypt()) state.SkipWithError("Encrypt");
    benchmark::DoNotOptimize(message.Content);
  }
}
BENCHMARK(BM_Encrypt100);

void BM_Decrypt100(benchmark::State& state) {
  Message sealed = NewMessage(kText, KeyedSession(), true);
  if (sealed.Encrypt()) state.SkipWithError("Encrypt");
  for (auto _ : state) {
    Message message = sealed;
    if (message.Decrypt()) state.SkipWithError("Decrypt");
    benchmark::DoNotOptimize(message.Content);
  }
}
BENCHMARK(BM_Decrypt100);

// OpenSSL alone: one HMAC-SHA-256 for the nonce and one AES-256-GCM seal of
// 100 bytes, algorithms fetched beforehand.
void BM_BareHmacAndSeal100(benchmark::State& state) {
  const CipherHandle cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  const MacHandle mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  const std::array<uint8_t, 32> key{};
  std::array<uint8_t, 57> nonce_input{};
  std::array<uint8_t, 32> digest{};
  std::vector<uint8_t> out(kText.size() + 16);
  const auto* plain = reinterpret_cast<const uint8_t*>(kText.data());
  for (auto _ : state) {
    MacCtxHandle mac_ctx(EVP_MAC_CTX_new(mac.get()));
    std::array<OSSL_PARAM, 2> params{
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_end()};
    size_t digest_length = 0;
    CipherCtxHandle ctx(EVP_CIPHER_CTX_new());
    int written = 0;
    int final_written = 0;
    if (EVP_MAC_init(mac_ctx.get(), key.data(), key.size(), params.data()) != 1 ||
        EVP_MAC_update(mac_ctx.get(), nonce_input.data(), nonce_input.size()) != 1 ||
        EVP_MAC_final(mac_ctx.get(), digest.data(), &digest_length, digest.size()) != 1 ||
        EVP_EncryptInit_ex2(ctx.get(), cipher.get(), key.data(), digest.data(), nullptr) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &written, plain, static_cast<int>(kText.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &final_written) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + kText.size()) != 1) {
      state.SkipWithError("seal");
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BareHmacAndSeal100);

void BM_ToJSON(benchmark::State& state) {
  Message message = NewMessage(kText, KeyedSession(), true);
  if (message.Encrypt()) state.SkipWithError("Encrypt");
  for (auto _ : state) benchmark::DoNotOptimize(message.ToJSON());
}
BENCHMARK(BM_ToJSON);

}  // namespace
}  // namespace quorvel

BENCHMARK_MAIN();
