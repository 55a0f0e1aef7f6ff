// The HTTP client. This is the one translation unit that instantiates
// Beast's HTTP client, plain and over TLS; it is slow to compile, so nothing
// of Beast or TLS leaks into its header.
#include "common/http_client.hpp"

#include "common/resolve.hpp"

#ifdef _WIN32
#include <wincrypt.h>  // before OpenSSL's headers, which undo its clashing names
#endif
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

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
constexpr std::uint32_t headerLimit = 8192;    // bytes of one response header
constexpr std::size_t readBufMax = 64 * 1024;  // header and unparsed bytes
constexpr std::size_t chunkSize = 16 * 1024;   // body bytes per read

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
// once, on the first HTTPS request. The hashed
// certificate directory is left out: OpenSSL would add certificates from it
// to the shared store during handshakes.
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

bool isRedirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool hasScheme(const urls::url_view& u, scheme want) {
    return u.has_authority() && u.scheme_id() == (want == scheme::https ? urls::scheme::https : urls::scheme::http);
}

// The outcome of one request: a redirect's location (then nothing else),
// or the reply.
struct hop {
    httpReply reply;
    std::string location;
};

hop broken(error_code ec) {
    hop h;
    h.reply.ec = ec;
    return h;
}

// Writes the request and reads the reply on a connected stream. The body
// is read in chunks so that no more than limit + 1 bytes of it are held.
template <class Stream>
awaitable<hop> talk(Stream& s, const http::request<http::string_body>& req, std::size_t bodyLimit, bool follow) {
    auto [wec, wn] = co_await http::async_write(s, req, io::use);
    if (wec) co_return broken(wec);

    beast::flat_buffer buf(readBufMax);
    http::response_parser<http::buffer_body> p;
    p.header_limit(headerLimit);
    p.body_limit(std::numeric_limits<std::uint64_t>::max());  // the body is cut here, below
    auto [hec, hn] = co_await http::async_read_header(s, buf, p, io::use);
    if (hec) co_return broken(hec);
    hop h;
    httpReply& r = h.reply;
    r.status = p.get().result_int();
    if (follow && isRedirect(r.status)) {
        h.location = p.get()[http::field::location];
        if (!h.location.empty()) co_return h;  // its body is of no use
    }
    std::vector<char> chunk(chunkSize);
    while (!p.is_done()) {
        std::size_t room = std::min(chunk.size(), bodyLimit + 1 - r.body.size());
        p.get().body().data = chunk.data();
        p.get().body().size = room;
        auto [ec, n] = co_await http::async_read(s, buf, p, io::use);
        r.body.append(chunk.data(), room - p.get().body().size);
        if (r.body.size() > bodyLimit) {
            r.body.resize(bodyLimit);
            r.ec = http::error::body_limit;
            break;
        }
        if (ec && ec != http::error::need_buffer) {
            r.ec = ec;
            break;
        }
    }
    co_return h;
}

// One request on a fresh connection, all of it by deadline. The stream's
// expiry covers connecting, the handshake, the request and the reply.
awaitable<hop> fetchOnce(const urls::url& u, const httpRequest& in, io::clock::time_point deadline,
                         std::size_t bodyLimit, bool follow) {
    const bool tls = u.scheme_id() == urls::scheme::https;
    std::string host = u.host_type() == urls::host_type::ipv6 ? u.host_ipv6_address().to_string() : u.host_address();
    // An empty port, as in "http://host:/", is the scheme's default too.
    std::string port = !u.port().empty() ? std::string(u.port()) : tls ? "443" : "80";
    std::string target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
    if (u.has_query()) target += "?" + std::string(u.encoded_query());
    http::request<http::string_body> req(http::string_to_verb(in.method), target, 11);
    req.set(http::field::host, u.encoded_host_and_port());
    for (const auto& [name, value] : in.fields) req.set(name, value);
    req.body() = in.body;
    req.prepare_payload();

    auto eps = co_await resolveWithin(host, port, false, deadline);
    if (eps.empty()) co_return broken(asio::error::host_not_found);
    auto ex = co_await asio::this_coro::executor;
    if (!tls) {
        beast::tcp_stream s(ex);
        s.expires_at(deadline);
        auto [cec, ep] = co_await s.async_connect(eps, io::use);
        if (cec) co_return broken(cec);
        hop h = co_await talk(s, req, bodyLimit, follow);
        error_code ignore;
        s.socket().shutdown(tcp::socket::shutdown_both, ignore);
        co_return h;
    }

    ssl::stream<beast::tcp_stream> s(ex, clientContext());
    auto& tcpLayer = beast::get_lowest_layer(s);
    tcpLayer.expires_at(deadline);
    auto [cec, ep] = co_await tcpLayer.async_connect(eps, io::use);
    if (cec) co_return broken(cec);
    // Server name indication only for names: RFC 6066 leaves addresses out.
    if (u.host_type() == urls::host_type::name && !::SSL_set_tlsext_host_name(s.native_handle(), host.c_str()))
        co_return broken(fail(errc_t::invalid_argument));
    s.set_verify_mode(ssl::verify_peer);
    s.set_verify_callback(ssl::host_name_verification(host));
    auto [hec] = co_await s.async_handshake(ssl::stream_base::client, io::use);
    if (hec) co_return broken(hec);
    co_return co_await talk(s, req, bodyLimit, follow);
}

httpReply failed(error_code ec) {
    httpReply r;
    r.ec = ec;
    return r;
}

// Runs on the caller's context, which one thread runs, so a stream's
// timeout handler never runs beside its operations.
awaitable<httpReply> fetchHere(std::string url, httpRequest req, scheme want, httpLimits limits) {
    const auto deadline = io::clock::now() + limits.whole;
    auto parsed = urls::parse_uri(url);
    if (!parsed || !hasScheme(*parsed, want)) co_return failed(fail(errc_t::invalid_argument));
    urls::url u = *parsed;

    for (int redirects = 0;; ++redirects) {
        hop h = co_await fetchOnce(u, req, deadline, limits.body, limits.redirects > 0);
        if (h.location.empty()) co_return std::move(h.reply);
        // Only to the same scheme, and a bounded number of them.
        auto ref = urls::parse_uri_reference(h.location);
        urls::url next;
        if (redirects == limits.redirects || !ref || !urls::resolve(u, *ref, next) || !hasScheme(next, want))
            co_return failed(fail(errc_t::protocol_error));
        u = std::move(next);
    }
}
}  // namespace

awaitable<httpReply> httpFetch(std::string url, httpRequest req, scheme want, httpLimits limits) {
    co_return co_await fetchHere(std::move(url), std::move(req), want, limits);
}
}  // namespace net
