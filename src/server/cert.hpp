// The panel's TLS settings with a self-signed certificate, kept from one
// start to the next.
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

// Where the certificate in use came from, for the log.
struct certStory {
    std::string dir;       // where the pair is kept
    bool kept = false;     // the kept pair is in use
    bool firstOne = false; // a new pair, as none was kept yet
    std::string whyNew;    // a new pair, as the kept one ... ("expires on 2026-01-20")
    std::string notKept;   // a new pair that could not be kept: the error
    std::string until;     // the last day the certificate in use is valid
};

// Makes out a server context (TLS 1.2 and 1.3 only) with the ECDSA P-256
// key and self-signed certificate kept in dir (panel-key.pem and
// panel-cert.pem, mode 0600) when they are readable, belong together and
// stay valid for more than 30 days; else with a new pair, kept there for
// the next start. OpenSSL's error when no context can be made (out is then
// left empty); story says which pair it is.
failure selfSignedTLS(const std::string& dir, tlsSettings& out, certStory& story);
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
