// Server mode's part of an upgrade in place: the password, the
// certificate and its key (so the browser meets the same certificate), the
// sign-in sessions (so the owner stays signed in) and the wrong-password
// records (so a lockout holds), and the metrics token (so the scraper goes
// on reading).
#include "common/carry.hpp"
#include "server/panel_state.hpp"

#include <openssl/crypto.h>

namespace server {
namespace {
// 2: the metrics token.
constexpr std::uint16_t partVersion = 2;
constexpr std::size_t maxText = 4096;
constexpr std::size_t maxDer = 1 << 16;
constexpr std::size_t maxEntries = 1 << 20;
constexpr std::size_t maxTimes = 1 << 16;

// The key's bytes are wiped when they go.
struct secret {
    std::string bytes;
    ~secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct loaded {
    bool present = false;
    std::string password, token, cert;
    secret key;
    std::unordered_map<std::string, clock::time_point> sessions;
    std::unordered_map<std::string, std::vector<clock::time_point>> fails;
    std::uint64_t sweepAt = 1024;
};
// Filled by load and taken by adopt; load itself changes nothing of the running panel.
std::optional<loaded> incoming;

// Writes the fields in the order load reads them, so a change here needs its match there. Without
// a TLS context the part is a single false flag. A returned text is the error, an empty one
// success.
std::string save(wire::writer& w, carry::outFds&) {
    ssl_ctx_st* tls = panelTLS();
    std::string cert;
    secret key;
    w.flag(tls != nullptr);
    if (!tls) return {};
    if (!tlsParts(tls, cert, key.bytes)) return "the panel's certificate cannot be read";
    gate& g = panelGateState();
    w.text(g.panelPassword);
    w.text(g.metricsToken);
    w.text(cert);
    w.text(key.bytes);
    {
        // The count and the entries are written under one lock, so they agree. The block ends
        // before failsMu is taken, so the two are not held together.
        std::lock_guard lock(g.sessionsMu);
        w.u32(static_cast<std::uint32_t>(g.sessions.size()));
        for (auto& [token, expiry] : g.sessions) {
            w.text(token);
            w.i64(carry::ns(expiry));
        }
    }
    std::lock_guard lock(g.failsMu);
    w.u32(static_cast<std::uint32_t>(g.fails.size()));
    for (auto& [host, times] : g.fails) {
        w.text(host);
        w.u32(static_cast<std::uint32_t>(times.size()));
        for (auto t : times) w.i64(carry::ns(t));
    }
    w.u64(g.sweepAt);
    return {};
}

bool load(wire::reader& r, std::uint16_t v, std::size_t) {
    incoming.emplace();
    loaded& l = *incoming;
    l.present = r.flag();
    if (!l.present) return r.ok();
    l.password = r.text(maxText);
    // A version 1 part has no token; reading one anyway would shift every field after it.
    if (v >= 2) l.token = r.text(maxText);
    l.cert = r.text(maxDer);
    l.key.bytes = r.text(maxDer);
    std::size_t n = r.count(maxEntries, 12);
    for (std::size_t i = 0; i < n && r.ok(); ++i) {
        std::string token = r.text(maxText);
        l.sessions[std::move(token)] = carry::at<clock::time_point>(r.i64());
    }
    n = r.count(maxEntries, 8);
    for (std::size_t i = 0; i < n && r.ok(); ++i) {
        std::string host = r.text(maxText);
        std::size_t k = r.count(maxTimes, 8);
        auto& times = l.fails[std::move(host)];
        for (std::size_t j = 0; j < k && r.ok(); ++j) times.push_back(carry::at<clock::time_point>(r.i64()));
    }
    l.sweepAt = r.u64();
    if (r.ok() && l.password.size() < minPassword) r.fail("the panel password is too short");
    // An empty token is allowed, as version 1 brings none; only one that is there has a least
    // length.
    if (r.ok() && !l.token.empty() && l.token.size() < minToken) r.fail("the metrics token is too short");
    return r.ok();
}

std::string adopt(carry::inFds&) {
    std::optional<loaded> l = std::move(incoming);
    // secret declares a destructor and so has no move: the key was copied above, and a moved-from
    // optional still holds its value. The reset is what wipes that first copy.
    incoming.reset();
    if (!l || !l->present) return {};
    carriedPanel p;
    // Built before anything is handed over, so a certificate or key that cannot be used ends here
    // without reaching carryPanel.
    if (auto e = tlsFrom(l->cert, l->key.bytes, p.tls)) return "the panel's certificate: " + *e;
    p.password = std::move(l->password);
    p.metricsToken = std::move(l->token);
    p.sessions = std::move(l->sessions);
    p.fails = std::move(l->fails);
    // Never below the value loaded starts with: a carried 100 becomes 1024.
    p.sweepAt = static_cast<std::size_t>(std::max<std::uint64_t>(l->sweepAt, 1024));
    carryPanel(std::move(p));
    return {};
}
}  // namespace

// A new field needs a higher partVersion and a check of v in load, as the token has.
carry::part carryPart() {
    return {
        .name = "server",
        .version = partVersion,
        .save = save,
        .load = load,
        .adopt = adopt,
    };
}
}  // namespace server
