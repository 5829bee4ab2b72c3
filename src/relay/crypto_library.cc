#include "src/relay/crypto_library.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "src/common/os/lazy_library.h"

#define NORVO_CRYPTO_FUNCTIONS(X) X(, HMAC) X(, EVP_sha256) X(, CRYPTO_memcmp)

namespace norvo::relay {

namespace {

struct CryptoFunctions {
  NORVO_CRYPTO_FUNCTIONS(NORVO_LAZY_MEMBER)
};

LazyLibrary<CryptoFunctions>& library() {
  static LazyLibrary<CryptoFunctions> library(
      "libcrypto", sharedLibraryFileName("libcrypto", 3),
      [](SymbolResolver& resolver, CryptoFunctions& table) {
        NORVO_CRYPTO_FUNCTIONS(NORVO_LAZY_BIND)
      });
  return library;
}

}  // namespace

Status loadCrypto() { return library().check(); }

}  // namespace norvo::relay

using norvo::relay::library;
using F = norvo::relay::CryptoFunctions;

extern "C" {

unsigned char* HMAC(const EVP_MD* method, const void* key, int keyLength, const unsigned char* data,
                    size_t dataLength, unsigned char* md, unsigned int* mdLength) {
  if (const F* f = library().get()) {
    return f->HMAC(method, key, keyLength, data, dataLength, md, mdLength);
  }
  if (mdLength != nullptr) *mdLength = 0;
  return nullptr;
}

const EVP_MD* EVP_sha256(void) { return library().call(&F::EVP_sha256, nullptr); }

int CRYPTO_memcmp(const void* a, const void* b, size_t length) {
  // "Different" without the library: a digest that could not be computed never matches.
  return library().call(&F::CRYPTO_memcmp, 1, a, b, length);
}

}  // extern "C"
