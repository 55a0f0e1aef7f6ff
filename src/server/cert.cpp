// Key, self-signed certificate and TLS context for the server-mode panel,
// kept as files beside the password so that browsers meet the same
// certificate after a restart; OpenSSL 3 and nothing of Asio.
#include "server/cert.hpp"

#include "common/random.hpp"
#include "server/files.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>

namespace server {
namespace {
constexpr const char* commonName = "Vantorel relay panel";
constexpr long backdate = 3600;  // seconds before now, for clocks that lag
constexpr int validDays = 3650;
// A kept certificate this close to its end is replaced at start, so that it
// never runs out while the relay runs.
constexpr long renewBefore = 30L * 86400;
constexpr const char* keyName = "panel-key.pem";
constexpr const char* certName = "panel-cert.pem";
constexpr mode_t keptMode = 0600;  // the key above all: only the service's user

// TLS 1.2 suites of the "intermediate" profile: AEAD with forward secrecy
// only, no CBC. The certificate is ECDSA, so the RSA ones never match; they
// stay so that the list reads as the profile does.
constexpr const char* tls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
constexpr const char* tls13Suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* groups = "X25519:prime256v1:secp384r1";
constexpr long sessionCacheSize = 1024;  // resumable sessions kept, bounded

template <class T, void (*F)(T*)>
struct freer {
    void operator()(T* p) const { F(p); }
};
using keyPtr = std::unique_ptr<EVP_PKEY, freer<EVP_PKEY, EVP_PKEY_free>>;
using certPtr = std::unique_ptr<X509, freer<X509, X509_free>>;
using extPtr = std::unique_ptr<X509_EXTENSION, freer<X509_EXTENSION, X509_EXTENSION_free>>;
using bioPtr = std::unique_ptr<BIO, freer<BIO, BIO_free_all>>;

// A text that held a private key, wiped before its memory goes back.
struct secretText {
    std::string s;
    ~secretText() { OPENSSL_cleanse(s.data(), s.size()); }
};

// OpenSSL's own text of the earliest queued error, or what failed.
std::string sslError(const char* what) {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return std::string(what) + " failed";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

bool addExt(X509* x, X509V3_CTX& ctx, int nid, const char* value) {
    extPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    return ext && X509_add_ext(x, ext.get(), -1) == 1;
}

// The certificate's fields: random serial below 2^62, the common name as
// subject and issuer, one hour back to 3650 days ahead, a leaf for servers.
certPtr makeCert(EVP_PKEY* key) {
    certPtr x(X509_new());
    if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1) return nullptr;
    std::uint64_t serial;
    rnd::bytes(&serial, sizeof serial);
    serial &= (std::uint64_t(1) << 62) - 1;
    if (ASN1_INTEGER_set_uint64(X509_get_serialNumber(x.get()), serial) != 1) return nullptr;
    X509_NAME* name = X509_get_subject_name(x.get());
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1,
                                   -1, 0) != 1)
        return nullptr;
    if (X509_set_issuer_name(x.get(), name) != 1) return nullptr;
    if (!X509_gmtime_adj(X509_getm_notBefore(x.get()), -backdate)) return nullptr;
    if (!X509_time_adj_ex(X509_getm_notAfter(x.get()), validDays, 0, nullptr)) return nullptr;
    if (X509_set_pubkey(x.get(), key) != 1) return nullptr;
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
    if (!addExt(x.get(), ctx, NID_key_usage, "critical,digitalSignature") ||
        !addExt(x.get(), ctx, NID_ext_key_usage, "serverAuth") ||
        !addExt(x.get(), ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"))
        return nullptr;
    if (X509_sign(x.get(), key, EVP_sha256()) <= 0) return nullptr;
    return x;
}
// The day a certificate time falls on, as 2036-12-29.
std::string dayOf(const ASN1_TIME* t) {
    std::tm tm{};
    if (ASN1_TIME_to_tm(t, &tm) != 1) return "an unreadable date";
    char buf[40];  // room for any int in each field, so nothing is cut
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return buf;
}

// The pair kept in dir, when it can be used: readable, a key and the
// certificate of that key, valid now and for longer than renewBefore.
// Otherwise why not, in words that follow "the kept one ...".
std::string loadKept(const std::filesystem::path& dir, keyPtr& key, certPtr& cert, bool& none) {
    secretText keyText;
    std::string certText;
    int keyErr = 0, certErr = 0;
    auto ke = readWhole((dir / keyName).string(), keyText.s, &keyErr);
    auto ce = readWhole((dir / certName).string(), certText, &certErr);
    none = ke && ce && keyErr == ENOENT && certErr == ENOENT;
    if (ke) return "could not be read (" + *ke + ")";
    if (ce) return "could not be read (" + *ce + ")";
    bioPtr kb(BIO_new_mem_buf(keyText.s.data(), static_cast<int>(keyText.s.size())));
    bioPtr cb(BIO_new_mem_buf(certText.data(), static_cast<int>(certText.size())));
    if (!kb || !cb) return "could not be read (out of memory)";
    key.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    cert.reset(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();
    if (!key) return "is damaged (" + std::string(keyName) + " holds no key)";
    if (!cert) return "is damaged (" + std::string(certName) + " holds no certificate)";
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
        ERR_clear_error();
        return "does not belong to the kept key";
    }
    std::time_t soon = std::time(nullptr) + renewBefore;
    if (X509_cmp_current_time(X509_get0_notBefore(cert.get())) >= 0)
        return "is not valid before " + dayOf(X509_get0_notBefore(cert.get()));
    if (X509_cmp_time(X509_get0_notAfter(cert.get()), &soon) <= 0)
        return "expires on " + dayOf(X509_get0_notAfter(cert.get()));
    return {};
}

// The pair as PEM texts, key then certificate, written each to a new file
// renamed over the old one: a half-written pair is never read.
failure keep(const std::filesystem::path& dir, EVP_PKEY* key, X509* cert) {
    bioPtr kb(BIO_new(BIO_s_mem())), cb(BIO_new(BIO_s_mem()));
    if (!kb || !cb || PEM_write_bio_PrivateKey(kb.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_bio_X509(cb.get(), cert) != 1)
        return sslError("PEM encoding");
    char* p = nullptr;
    long n = BIO_get_mem_data(kb.get(), &p);
    secretText keyText{std::string(p, static_cast<std::size_t>(n))};
    n = BIO_get_mem_data(cb.get(), &p);
    std::string certText(p, static_cast<std::size_t>(n));
    if (auto e = replaceWhole((dir / keyName).string(), keyText.s, keptMode)) return e;
    return replaceWhole((dir / certName).string(), certText, keptMode);
}

failure contextFor(EVP_PKEY* key, X509* cert, tlsSettings& out) {
    tlsSettings ctx(SSL_CTX_new(TLS_server_method()));
    bool ok = ctx && SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) == 1 &&
              SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) == 1 &&
              SSL_CTX_set_cipher_list(ctx.get(), tls12Ciphers) == 1 &&
              SSL_CTX_set_ciphersuites(ctx.get(), tls13Suites) == 1 &&
              SSL_CTX_set1_groups_list(ctx.get(), groups) == 1 &&
              SSL_CTX_use_certificate(ctx.get(), cert) == 1 && SSL_CTX_use_PrivateKey(ctx.get(), key) == 1 &&
              SSL_CTX_check_private_key(ctx.get()) == 1;
    if (!ok) return sslError("TLS setup");
    // Tickets would be sealed with one key for the whole life of the
    // process; resumption goes through the bounded session cache instead.
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_sess_set_cache_size(ctx.get(), sessionCacheSize);
    // Idle connections give their read and write buffers back.
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
    out = std::move(ctx);
    return std::nullopt;
}
}  // namespace

failure tlsFrom(std::string_view certDer, std::string_view keyDer, tlsSettings& out) {
    ERR_clear_error();
    auto cp = reinterpret_cast<const unsigned char*>(certDer.data());
    certPtr cert(d2i_X509(nullptr, &cp, static_cast<long>(certDer.size())));
    if (!cert) return sslError("reading the certificate");
    auto kp = reinterpret_cast<const unsigned char*>(keyDer.data());
    keyPtr key(d2i_AutoPrivateKey(nullptr, &kp, static_cast<long>(keyDer.size())));
    if (!key) return sslError("reading the key");
    return contextFor(key.get(), cert.get(), out);
}

bool tlsParts(ssl_ctx_st* ctx, std::string& certDer, std::string& keyDer) {
    X509* cert = SSL_CTX_get0_certificate(ctx);
    EVP_PKEY* key = SSL_CTX_get0_privatekey(ctx);
    if (!cert || !key) return false;
    auto der = [](auto* obj, auto encode, std::string& out) {
        unsigned char* p = nullptr;
        int n = encode(obj, &p);
        if (n <= 0) return false;
        out.assign(reinterpret_cast<char*>(p), static_cast<std::size_t>(n));
        OPENSSL_clear_free(p, static_cast<std::size_t>(n));
        return true;
    };
    return der(cert, i2d_X509, certDer) && der(key, i2d_PrivateKey, keyDer);
}

void sslCtxFree::operator()(ssl_ctx_st* c) const { SSL_CTX_free(c); }

failure selfSignedTLS(const std::string& dir, tlsSettings& out, certStory& story) {
    ERR_clear_error();
    std::filesystem::path d = dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir);
    story = certStory{};
    story.dir = d.string();
    keyPtr key;
    certPtr cert;
    story.whyNew = loadKept(d, key, cert, story.firstOne);
    if (story.whyNew.empty()) {
        story.kept = true;
        story.until = dayOf(X509_get0_notAfter(cert.get()));
        return contextFor(key.get(), cert.get(), out);
    }
    key.reset(EVP_EC_gen("P-256"));
    if (!key) return sslError("key generation");
    cert = makeCert(key.get());
    if (!cert) return sslError("certificate creation");
    story.until = dayOf(X509_get0_notAfter(cert.get()));
    if (auto e = keep(d, key.get(), cert.get())) story.notKept = *e;
    return contextFor(key.get(), cert.get(), out);
}
std::string fingerprint(ssl_ctx_st* ctx) {
    X509* cert = SSL_CTX_get0_certificate(ctx);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!cert || X509_digest(cert, EVP_sha256(), md, &n) != 1) return {};
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        if (i > 0) out += ':';
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}
}  // namespace server
