// The panel's TLS settings with a self-signed certificate made at start.
#pragma once
#include "server/failure.hpp"

#include <memory>
#include <string>

struct ssl_ctx_st;

namespace server {
struct sslCtxFree {
    void operator()(ssl_ctx_st* c) const;
};
using tlsSettings = std::unique_ptr<ssl_ctx_st, sslCtxFree>;

// Makes out a server context holding a new ECDSA P-256 key and its
// self-signed certificate, TLS 1.2 and 1.3 only; OpenSSL's error when it
// cannot (out is then left empty).
failure selfSignedTLS(tlsSettings& out);

// The SHA-256 fingerprint of the context's certificate in the form that
// browsers show: 32 bytes in upper-case hex joined by ":". Empty when the
// context holds no certificate.
std::string fingerprint(ssl_ctx_st* ctx);
}  // namespace server
