/*
 * Defines, with C linkage, the libcrypto functions the relay calls, each forwarding to libcrypto
 * opened at run time. The X-macro list generates both the table of function pointers and the code
 * that binds it. library() holds the one lazily opened instance. Each forwarder either calls
 * through that table or, when the library is unavailable, returns a failure value so that a
 * signature check comes out negative.
 */
#include "src/relay/crypto_library.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include "src/common/os/lazy_library.h"

// To add a function, add it to this list and write a forwarder below with the same signature as
// OpenSSL's declaration. The table member and its binding come from this list.
#define NORVO_CRYPTO_FUNCTIONS(X)                                                           \
  X(, HMAC) X(, EVP_sha256) X(, CRYPTO_memcmp) X(, EVP_MAC_fetch) X(, EVP_MAC_free)          \
  X(, EVP_MAC_CTX_new) X(, EVP_MAC_CTX_free) X(, EVP_MAC_init) X(, EVP_MAC_update)           \
  X(, EVP_MAC_final) X(, OPENSSL_cleanse)

namespace norvo::relay {

namespace {

struct CryptoFunctions {
  NORVO_CRYPTO_FUNCTIONS(NORVO_LAZY_MEMBER)
};

LazyLibrary<CryptoFunctions>& library() {
  // As a function-local static, this is constructed once, by the first caller, with thread-safe
  // initialisation under the C++ rules.
  static LazyLibrary<CryptoFunctions> library(
      "libcrypto", sharedLibraryFileName("libcrypto", 3),
      [](SymbolResolver& resolver, CryptoFunctions& table) {
        NORVO_CRYPTO_FUNCTIONS(NORVO_LAZY_BIND)
      });
  return library;
}

}  // namespace

}  // namespace norvo::relay

using norvo::relay::library;
using F = norvo::relay::CryptoFunctions;

extern "C" {

unsigned char* HMAC(const EVP_MD* method, const void* key, int keyLength, const unsigned char* data,
                    size_t dataLength, unsigned char* md, unsigned int* mdLength) {
  if (const F* f = library().get()) {
    return f->HMAC(method, key, keyLength, data, dataLength, md, mdLength);
  }
  // With no library, no digest was written, so the reported length is set to zero for a caller
  // that reads it.
  if (mdLength != nullptr) *mdLength = 0;
  return nullptr;
}

// The second argument to call is the answer given when the library cannot be opened; the arguments
// after it are passed through.
const EVP_MD* EVP_sha256(void) { return library().call(&F::EVP_sha256, nullptr); }

int CRYPTO_memcmp(const void* a, const void* b, size_t length) {
  // "Different" without the library: a digest that could not be computed never matches.
  return library().call(&F::CRYPTO_memcmp, 1, a, b, length);
}

EVP_MAC* EVP_MAC_fetch(OSSL_LIB_CTX* libctx, const char* algorithm, const char* properties) {
  return library().call(&F::EVP_MAC_fetch, nullptr, libctx, algorithm, properties);
}

void EVP_MAC_free(EVP_MAC* mac) {
  // Without the library, EVP_MAC_fetch answers nullptr, so there is nothing from libcrypto to
  // free.
  if (const F* f = library().get()) f->EVP_MAC_free(mac);
}

EVP_MAC_CTX* EVP_MAC_CTX_new(EVP_MAC* mac) {
  return library().call(&F::EVP_MAC_CTX_new, nullptr, mac);
}

void EVP_MAC_CTX_free(EVP_MAC_CTX* ctx) {
  if (const F* f = library().get()) f->EVP_MAC_CTX_free(ctx);
}

int EVP_MAC_init(EVP_MAC_CTX* ctx, const unsigned char* key, size_t keyLength,
                 const OSSL_PARAM params[]) {
  // 0 is OpenSSL's failure return for EVP_MAC_init, EVP_MAC_update and EVP_MAC_final, so the
  // caller's usual error check covers a missing library.
  return library().call(&F::EVP_MAC_init, 0, ctx, key, keyLength, params);
}

int EVP_MAC_update(EVP_MAC_CTX* ctx, const unsigned char* data, size_t dataLength) {
  return library().call(&F::EVP_MAC_update, 0, ctx, data, dataLength);
}

int EVP_MAC_final(EVP_MAC_CTX* ctx, unsigned char* out, size_t* outLength, size_t outSize) {
  return library().call(&F::EVP_MAC_final, 0, ctx, out, outLength, outSize);
}

void OPENSSL_cleanse(void* p, size_t length) {
  if (const F* f = library().get()) {
    f->OPENSSL_cleanse(p, length);
    return;
  }
  // Without the library nothing was keyed, but the caller's bytes are still wiped.
  volatile unsigned char* bytes = static_cast<volatile unsigned char*>(p);
  // Writing through a volatile pointer keeps the compiler from removing the stores as dead.
  for (size_t i = 0; i < length; ++i) bytes[i] = 0;
}

}  // extern "C"
