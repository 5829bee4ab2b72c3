// libcrypto, opened when the relay first checks a webhook signature.
//
// As with SQLite (store/sqlite_library.h): only the relay needs it, so the program is built
// against OpenSSL's headers only, and the few functions it calls (HMAC, EVP_sha256,
// CRYPTO_memcmp, the EVP_MAC functions of a reused HMAC context, OPENSSL_cleanse) are defined in
// crypto_library.cc as forwarders to libcrypto.so.3
// (libcrypto.3.dylib on macOS), opened on the first call.
//
// A library that cannot be opened is an error value, never a crash, and never a pass: HMAC,
// EVP_sha256, EVP_MAC_fetch and EVP_MAC_CTX_new answer nullptr, the other EVP_MAC functions
// failure, and CRYPTO_memcmp answers "different", so a signature check fails closed.
//
// Thread-safety: as libcrypto's own; the library is opened once, by the first caller.
#pragma once
