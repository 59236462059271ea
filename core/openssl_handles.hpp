/*
 * Ties OpenSSL objects to std::unique_ptr through a deleter type that carries the release function
 * as a template argument. The function is fixed at compile time, so a handle stores no function
 * pointer and its type alone decides how the object is released. A handle takes over one
 * reference; for counted objects such as EVP_PKEY, release drops that reference and the object
 * lives on while others remain.
 */
#pragma once

#include <openssl/bn.h>
#include <openssl/core.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>

#include <memory>

namespace quorvel {

// Owning handles for OpenSSL objects: each frees its object with the
// library's own release function.
template <auto Release>
struct OpenSslRelease {
  // T is deduced from the pointer, so one template serves all the aliases below; unique_ptr calls
  // it only for a non-null pointer.
  template <class T>
  void operator()(T* object) const {
    Release(object);
  }
};

using PkeyHandle = std::unique_ptr<EVP_PKEY, OpenSslRelease<&EVP_PKEY_free>>;
using PkeyCtxHandle = std::unique_ptr<EVP_PKEY_CTX, OpenSslRelease<&EVP_PKEY_CTX_free>>;
using CipherHandle = std::unique_ptr<EVP_CIPHER, OpenSslRelease<&EVP_CIPHER_free>>;
using CipherCtxHandle = std::unique_ptr<EVP_CIPHER_CTX, OpenSslRelease<&EVP_CIPHER_CTX_free>>;
using MacHandle = std::unique_ptr<EVP_MAC, OpenSslRelease<&EVP_MAC_free>>;
using MacCtxHandle = std::unique_ptr<EVP_MAC_CTX, OpenSslRelease<&EVP_MAC_CTX_free>>;
using KdfHandle = std::unique_ptr<EVP_KDF, OpenSslRelease<&EVP_KDF_free>>;
using KdfCtxHandle = std::unique_ptr<EVP_KDF_CTX, OpenSslRelease<&EVP_KDF_CTX_free>>;
using ParamBuildHandle = std::unique_ptr<OSSL_PARAM_BLD, OpenSslRelease<&OSSL_PARAM_BLD_free>>;
using ParamsHandle = std::unique_ptr<OSSL_PARAM, OpenSslRelease<&OSSL_PARAM_free>>;
using EcGroupHandle = std::unique_ptr<EC_GROUP, OpenSslRelease<&EC_GROUP_free>>;
using EcPointHandle = std::unique_ptr<EC_POINT, OpenSslRelease<&EC_POINT_free>>;
using BnCtxHandle = std::unique_ptr<BN_CTX, OpenSslRelease<&BN_CTX_free>>;
// Clears the number before freeing it: these hold private scalars.
using SecretBignumHandle = std::unique_ptr<BIGNUM, OpenSslRelease<&BN_clear_free>>;

}  // namespace quorvel
