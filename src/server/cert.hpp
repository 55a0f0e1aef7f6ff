// The panel's TLS settings with a self-signed certificate made at start.
#pragma once
#include "server/failure.hpp"

#include <memory>
#include <string>
#include <string_view>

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
// The same context around a certificate and key made before (DER), which
// a handover brought.
failure tlsFrom(std::string_view certDer, std::string_view keyDer, tlsSettings& out);
// The context's certificate and key in DER; false when it holds none.
bool tlsParts(ssl_ctx_st* ctx, std::string& certDer, std::string& keyDer);

// The SHA-256 fingerprint of the context's certificate in the form that
// browsers show: 32 bytes in upper-case hex joined by ":". Empty when the
// context holds no certificate.
std::string fingerprint(ssl_ctx_st* ctx);
}  // namespace server
