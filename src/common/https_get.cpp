// The HTTPS GET client. This is the one translation unit that instantiates
// HTTP over TLS on the client side; it is slow to compile, so nothing of
// Beast or TLS leaks into its header.
#include "common/https_get.hpp"

#include <boost/asio/experimental/channel.hpp>
#ifdef _WIN32
#include <wincrypt.h>  // before OpenSSL's headers, which undo its clashing names
#endif
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <tuple>

namespace net {
namespace asio = io::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace urls = boost::urls;
using io::awaitable;
using io::error_code;
using io::tcp;
using boost::system::errc::errc_t;

namespace {
constexpr int maxRedirects = 10;
constexpr std::uint32_t headerLimit = 8192;  // bytes of one response header
// Name lookups in flight. The system resolver works through them one at a
// time, so while DNS is stalled further lookups fail at once instead of
// queueing without end.
constexpr int maxResolving = 64;
constexpr std::string_view userAgent = "VantorelRelay";

std::atomic<int> resolving{0};

error_code fail(errc_t e) { return boost::system::errc::make_error_code(e); }

// Fills in, before any handshake, what OpenSSL 3.0 would otherwise compute
// lazily on the shared trusted certificates during verification (their
// cached extensions, behind a check made without a lock), so that
// handshakes running at once only read them.
void prepareTrusted(SSL_CTX* c) {
    STACK_OF(X509_OBJECT)* objs = ::X509_STORE_get0_objects(::SSL_CTX_get_cert_store(c));
    for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i)
        if (X509* x = ::X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i))) ::X509_check_purpose(x, -1, 0);
}

#ifdef _WIN32
// OpenSSL reads no Windows trust store (and the bundle path built into it
// names a folder any user could create there): the system's "ROOT"
// certificates are copied into the context's store instead.
void loadSystemRoots(SSL_CTX* c) {
    HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
    if (!store) return;
    X509_STORE* into = ::SSL_CTX_get_cert_store(c);
    for (PCCERT_CONTEXT cert = nullptr; (cert = ::CertEnumCertificatesInStore(store, cert));) {
        const unsigned char* der = cert->pbCertEncoded;
        if (X509* x = ::d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded))) {
            ::X509_STORE_add_cert(into, x);
            ::X509_free(x);
        }
    }
    ::CertCloseStore(store, 0);
}
#endif

// The one client context: TLS 1.2 or later, peers verified against the
// system's default certificate bundle (SSL_CERT_FILE when set, as OpenSSL
// reads it; on Windows the system's trust store otherwise), loaded whole,
// once. The hashed certificate directory is left
// out: OpenSSL would add certificates from it to the shared store during
// handshakes.
ssl::context& clientContext() {
    static ssl::context ctx = [] {
        ssl::context c(ssl::context::tls_client);
        c.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        ::SSL_CTX_set_min_proto_version(c.native_handle(), TLS1_2_VERSION);
        const char* file = std::getenv(::X509_get_default_cert_file_env());
        // Without a bundle nothing verifies, so every request fails.
#ifdef _WIN32
        if (!file) loadSystemRoots(c.native_handle());
        else ::SSL_CTX_load_verify_file(c.native_handle(), file);
#else
        ::SSL_CTX_load_verify_file(c.native_handle(), file ? file : ::X509_get_default_cert_file());
#endif
        prepareTrusted(c.native_handle());
        c.set_verify_mode(ssl::verify_peer);
        return c;
    }();
    return ctx;
}

using resolved = std::tuple<error_code, tcp::resolver::results_type>;

// Resolves host and port by deadline. The system resolver cannot be
// interrupted, so the lookup runs on its own and hands its result over a
// one-slot channel; a result that comes too late is dropped with it.
awaitable<resolved> resolveBy(const std::string& host, const std::string& port, io::clock::time_point deadline) {
    auto ex = co_await asio::this_coro::executor;
    if (resolving.fetch_add(1) >= maxResolving) {
        resolving.fetch_sub(1);
        co_return resolved{fail(errc_t::resource_unavailable_try_again), {}};
    }
    using slot = asio::experimental::channel<void(error_code, tcp::resolver::results_type)>;
    auto ch = std::make_shared<slot>(ex, 1);
    auto r = std::make_shared<tcp::resolver>(ex);
    r->async_resolve(host, port, [ch, r](error_code ec, tcp::resolver::results_type res) {
        resolving.fetch_sub(1);
        ch->try_send(ec, std::move(res));
    });
    asio::steady_timer t(ex, deadline);
    auto got = co_await (ch->async_receive(io::use) || t.async_wait(io::use));
    if (got.index() != 0) co_return resolved{asio::error::timed_out, {}};
    co_return std::get<0>(std::move(got));
}

bool isRedirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The outcome of one request: a redirect's location, or the final status
// and body.
struct hop {
    error_code ec;
    unsigned status = 0;
    std::string location;
    std::string body;
};

hop broken(error_code ec) {
    hop h;
    h.ec = ec;
    return h;
}

httpsReply failed(error_code ec) {
    httpsReply r;
    r.ec = ec;
    return r;
}

// One GET on a fresh connection, all of it by deadline. The stream's expiry
// covers connecting, the handshake, the request and the response.
awaitable<hop> fetchOnce(const urls::url& u, io::clock::time_point deadline, std::size_t bodyLimit) {
    auto ex = co_await asio::this_coro::executor;
    std::string host = u.host_address();
    std::string port = u.port().empty() ? "443" : std::string(u.port());
    auto [rec, endpoints] = co_await resolveBy(host, port, deadline);
    if (rec) co_return broken(rec);

    ssl::stream<beast::tcp_stream> s(ex, clientContext());
    auto& tcpLayer = beast::get_lowest_layer(s);
    tcpLayer.expires_at(deadline);
    auto [cec, ep] = co_await tcpLayer.async_connect(endpoints, io::use);
    if (cec) co_return broken(cec);

    // Server name indication only for names: RFC 6066 leaves addresses out.
    if (u.host_type() == urls::host_type::name && !::SSL_set_tlsext_host_name(s.native_handle(), host.c_str()))
        co_return broken(fail(errc_t::invalid_argument));
    s.set_verify_mode(ssl::verify_peer);
    s.set_verify_callback(ssl::host_name_verification(host));
    auto [hec] = co_await s.async_handshake(ssl::stream_base::client, io::use);
    if (hec) co_return broken(hec);

    std::string_view target = u.encoded_target();
    http::request<http::empty_body> req(http::verb::get, target.empty() ? "/" : target, 11);
    req.set(http::field::host, u.encoded_host_and_port());
    req.set(http::field::user_agent, userAgent);
    req.set(http::field::accept, "application/json");
    req.set(http::field::connection, "close");
    auto [wec, wn] = co_await http::async_write(s, req, io::use);
    if (wec) co_return broken(wec);

    beast::flat_buffer buf;
    http::response_parser<http::string_body> p;
    p.header_limit(headerLimit);
    p.body_limit(bodyLimit);
    auto [hdec, hn] = co_await http::async_read_header(s, buf, p, io::use);
    if (hdec) co_return broken(hdec);
    hop h;
    h.status = p.get().result_int();
    if (isRedirect(h.status)) {
        h.location = p.get()[http::field::location];
        if (!h.location.empty()) co_return h;  // its body is of no use
    }
    auto [bec, bn] = co_await http::async_read(s, buf, p, io::use);
    if (bec) co_return broken(bec);
    h.body = std::move(p.get().body());
    co_return h;
}
}  // namespace

awaitable<httpsReply> httpsGet(std::string url, io::clock::duration limit, std::size_t bodyLimit) {
    auto deadline = io::clock::now() + limit;
    auto parsed = urls::parse_uri(url);
    if (!parsed || parsed->scheme_id() != urls::scheme::https) co_return failed(fail(errc_t::invalid_argument));
    urls::url u = *parsed;
    for (int redirects = 0;; ++redirects) {
        hop h = co_await fetchOnce(u, deadline, bodyLimit);
        if (h.ec) co_return failed(h.ec);
        if (h.location.empty()) {
            httpsReply r;
            r.status = h.status;
            r.body = std::move(h.body);
            co_return r;
        }
        // Only https targets, and a bounded number of them.
        auto ref = urls::parse_uri_reference(h.location);
        urls::url next;
        if (redirects == maxRedirects || !ref || !urls::resolve(u, *ref, next) || next.scheme_id() != urls::scheme::https)
            co_return failed(fail(errc_t::protocol_error));
        u = std::move(next);
    }
}
}  // namespace net
