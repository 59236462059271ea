#include "core/p256_key.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include "core/openssl_error.hpp"

namespace quorvel {

namespace {

constexpr char kGroupName[] = "prime256v1";

// The P-256 group alone, made once. Building the group from its name costs
// about as much as a key generation, so keys are generated from it and peer
// keys parsed into copies of it. Shared by all threads, and only read.
EVP_PKEY* GroupParameters() {
  static const PkeyHandle parameters = []() -> PkeyHandle {
    PkeyCtxHandle ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    std::array<OSSL_PARAM, 2> params{
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(kGroupName), 0),
        OSSL_PARAM_construct_end()};
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_paramgen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_params(ctx.get(), params.data()) != 1 ||
        EVP_PKEY_paramgen(ctx.get(), &raw) != 1) {
      return nullptr;
    }
    return PkeyHandle(raw);
  }();
  return parameters.get();
}

// An EC key built from the given key parameters, or none.
PkeyHandle KeyFromParams(OSSL_PARAM* params, int selection) {
  PkeyCtxHandle ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, selection, params) != 1) {
    return nullptr;
  }
  return PkeyHandle(raw);
}

Result<P256Point> EncodedPublicKey(const EVP_PKEY* pkey) {
  P256Point point{};
  size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                      &length) != 1 ||
      length != point.size() || point[0] != 0x04) {
    return OpenSslError("p256: encoding the public key failed");
  }
  return point;
}

}  // namespace

Result<P256PublicKey> P256PublicKey::Parse(std::span<const uint8_t> encoded) {
  if (encoded.empty() || encoded[0] != 0x04) return Error("ecdh: invalid public key");
  if (encoded.size() != P256Point{}.size()) return Error("ecdh: invalid P-256 point encoding");
  // Setting the point checks that it lies on the curve; with cofactor 1
  // that also puts it in the prime-order group.
  EVP_PKEY* group = GroupParameters();
  if (group == nullptr) return OpenSslError("p256: group set-up failed");
  PkeyHandle pkey(EVP_PKEY_dup(group));
  if (!pkey) return OpenSslError("p256: group set-up failed");
  if (EVP_PKEY_set1_encoded_public_key(pkey.get(), encoded.data(), encoded.size()) != 1) {
    ERR_clear_error();
    return Error("ecdh: P-256 point not on curve");
  }
  return P256PublicKey(std::move(pkey));
}

Result<P256PrivateKey> P256PrivateKey::Generate() {
  EVP_PKEY* group = GroupParameters();
  PkeyCtxHandle ctx(group != nullptr ? EVP_PKEY_CTX_new_from_pkey(nullptr, group, nullptr) : nullptr);
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) {
    return OpenSslError("p256: key generation set-up failed");
  }
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &raw) != 1) return OpenSslError("p256: key generation failed");
  PkeyHandle pkey(raw);
  Result<P256Point> public_key = EncodedPublicKey(pkey.get());
  if (!public_key) return public_key.Err();
  return P256PrivateKey(std::move(pkey), *public_key);
}

Result<P256PrivateKey> P256PrivateKey::FromScalar(std::span<const uint8_t> scalar) {
  const Error invalid("p256: invalid private key scalar");
  if (scalar.size() != 32) return invalid;
  EcGroupHandle group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  BnCtxHandle bn_ctx(BN_CTX_new());
  // A secure number: the parameter block built from it is wiped when freed.
  SecretBignumHandle d(BN_secure_new());
  if (d && BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), d.get()) == nullptr) d.reset();
  if (!group || !bn_ctx || !d) return OpenSslError("p256: loading the private key failed");
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0) return invalid;

  // The import does not derive the public point, so it is computed here.
  EcPointHandle point(EC_POINT_new(group.get()));
  P256Point public_key{};
  if (!point || EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, bn_ctx.get()) != 1 ||
      EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, public_key.data(),
                         public_key.size(), bn_ctx.get()) != public_key.size()) {
    return OpenSslError("p256: computing the public key failed");
  }

  ParamBuildHandle build(OSSL_PARAM_BLD_new());
  if (!build ||
      OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, public_key.data(),
                                       public_key.size()) != 1) {
    return OpenSslError("p256: loading the private key failed");
  }
  ParamsHandle params(OSSL_PARAM_BLD_to_param(build.get()));
  if (!params) return OpenSslError("p256: loading the private key failed");
  PkeyHandle pkey = KeyFromParams(params.get(), EVP_PKEY_KEYPAIR);
  if (!pkey) return OpenSslError("p256: loading the private key failed");
  return P256PrivateKey(std::move(pkey), public_key);
}

Status P256PrivateKey::SharedSecret(const P256PublicKey& peer, EcdhSecret& out) const {
  PkeyCtxHandle ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey_.get(), nullptr));
  // Parse has put the peer's point on the curve, which for P-256 (cofactor
  // 1) is the whole check; validating again here would cost another scalar
  // multiplication.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.Get(), 0) != 1) {
    return OpenSslError("ecdh: key agreement set-up failed");
  }
  size_t length = out.size();
  if (EVP_PKEY_derive(ctx.get(), out.data(), &length) != 1 || length != out.size()) {
    OPENSSL_cleanse(out.data(), out.size());
    return OpenSslError("ecdh: key agreement failed");
  }
  return std::nullopt;
}

}  // namespace quorvel
