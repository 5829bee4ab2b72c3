#include "src/relay/crypto_library.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "src/common/os/lazy_library.h"

namespace norvo::relay {

namespace {

struct CryptoFunctions {
  decltype(&::HMAC) hmac;
  decltype(&::EVP_sha256) sha256Method;
  decltype(&::CRYPTO_memcmp) memcmp;
};

Result<const CryptoFunctions*> load() {
  static LazyLibrary<CryptoFunctions> library(
      "libcrypto", sharedLibraryFileName("libcrypto", 3),
      [](SymbolResolver& r, CryptoFunctions& f) {
        r.bind(f.hmac, "HMAC");
        r.bind(f.sha256Method, "EVP_sha256");
        r.bind(f.memcmp, "CRYPTO_memcmp");
      });
  return library.load();
}

// The table, or nullptr when the library could not be opened.
const CryptoFunctions* crypto() {
  Result<const CryptoFunctions*> functions = load();
  return functions ? *functions : nullptr;
}

}  // namespace

Status loadCrypto() {
  Result<const CryptoFunctions*> functions = load();
  if (!functions) return std::unexpected(functions.error());
  return {};
}

}  // namespace norvo::relay

using norvo::relay::crypto;

extern "C" {

unsigned char* HMAC(const EVP_MD* method, const void* key, int keyLength, const unsigned char* data,
                    size_t dataLength, unsigned char* md, unsigned int* mdLength) {
  const auto* f = crypto();
  if (f != nullptr) return f->hmac(method, key, keyLength, data, dataLength, md, mdLength);
  if (mdLength != nullptr) *mdLength = 0;
  return nullptr;
}

const EVP_MD* EVP_sha256(void) {
  const auto* f = crypto();
  return f != nullptr ? f->sha256Method() : nullptr;
}

int CRYPTO_memcmp(const void* a, const void* b, size_t length) {
  const auto* f = crypto();
  // "Different" without the library: a digest that could not be computed never matches.
  return f != nullptr ? f->memcmp(a, b, length) : 1;
}

}  // extern "C"
