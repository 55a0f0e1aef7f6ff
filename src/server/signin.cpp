// The sign-in gate's decisions, the session and wrong-password tables, the
// sign-in page and the panel password file.
#include "server/signin.hpp"

#include "common/log.hpp"
#include "common/net.hpp"
#include "common/random.hpp"
#include "common/stats.hpp"
#include "common/utf8.hpp"
#include "panel/policy.hpp"
#include "server/files.hpp"

#include <boost/url/parse.hpp>

#include <openssl/crypto.h>

#include <algorithm>
#include <filesystem>

namespace server {
namespace {
namespace urls = boost::urls;

// Max-Age is 7 * 24 * 3600 = 604800 seconds, a week. HttpOnly keeps the token from page scripts,
// Secure keeps it off plain HTTP, and SameSite=Strict stops the browser from sending it with
// requests that other sites start.
constexpr std::string_view cookieAttrs = "; Path=/; Max-Age=604800; HttpOnly; Secure; SameSite=Strict";

// The form's action and its field name must match the path tested in passwordGate and the name
// looked up in signIn. writeLoginCode fills {{ERR}} and {{CERT}} and expects both to be present.
// An empty note leaves the last paragraph empty, and the .cert:empty rule then hides it.
constexpr std::string_view loginPage = R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Vantorel Relay</title>
<style>
* { box-sizing: border-box; }
html { background: #070b16; }
body {
  margin: 0; min-height: 100vh; padding: 16px; display: flex; align-items: center; justify-content: center;
  color: #e8eef8; background: #070b16;
  font: 15px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif;
}
main { width: 100%; max-width: 340px; padding: 24px 20px; background: #0e1526; border: 1px solid #1f2a44; border-radius: 14px; }
h1 { margin: 0 0 18px; font-size: 22px; font-weight: 700; text-align: center; }
label { display: block; margin: 0 0 8px; color: #8a97b3; font-size: 13px; }
code { color: #e8eef8; font: 12px ui-monospace, SFMono-Regular, Menlo, Consolas, "DejaVu Sans Mono", monospace; word-break: break-all; }
input {
  width: 100%; padding: 10px 12px; font: inherit; font-size: 16px; color: #e8eef8;
  background: #070b16; border: 1px solid #2a3858; border-radius: 8px;
}
input:focus { outline: none; border-color: #2b5fd9; }
.err { min-height: 18px; margin: 8px 0 10px; color: #ff8a8a; font-size: 13px; line-height: 18px; }
button {
  width: 100%; padding: 11px; font: inherit; font-weight: 600; color: #fff; cursor: pointer;
  background: #2b5fd9; border: 0; border-radius: 8px;
}
button:hover { background: #3a6ee6; }
.cert { margin: 16px 0 0; color: #8a97b3; font-size: 11px; line-height: 1.5; overflow-wrap: anywhere; }
.cert:empty { display: none; }
</style>
</head>
<body>
<main>
<h1>Vantorel Relay</h1>
<form method="post" action="/login">
<label for="password">Panel password (shown when you installed it, or run <code>sudo /opt/vantorel/VantorelRelay password</code>)</label>
<input id="password" type="password" name="password" autocomplete="current-password" autofocus>
<div class="err">{{ERR}}</div>
<button type="submit">Open panel</button>
</form>
<p class="cert">{{CERT}}</p>
</main>
</body>
</html>
)page";

// The decoded path of a request target in origin or absolute form.
std::optional<std::string> targetPath(std::string_view t) {
    // An origin form starts with a slash, as in "/login?x=1", which yields "/login" because the
    // query is not part of the path. A full URI is tried only when that parse fails. Percent
    // escapes are decoded, so "/%6Cogin" also compares equal to "/login".
    auto u = urls::parse_origin_form(t);
    if (!u) u = urls::parse_absolute_uri(t);
    if (!u) return std::nullopt;
    return std::string(u->path());
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Form decoding: "+" is a space, "%XX" a byte; anything else after a "%"
// is an error.
std::optional<std::string> unescapeForm(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%') {
            // Both digits must lie inside the text: "%4" has size 2 and fails at i = 0, while
            // "%41" passes and gives 4 * 16 + 1 = 65, the letter A.
            if (i + 2 >= s.size()) return std::nullopt;
            int h = hexDigit(s[i + 1]), l = hexDigit(s[i + 2]);
            if (h < 0 || l < 0) return std::nullopt;
            out += static_cast<char>(h * 16 + l);
            // Skips the two digits; the loop's own step then passes the last character of the
            // escape.
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool isForm(const panel::request& req) {
    auto it = req.find(http::field::content_type);
    if (it == req.end()) return false;
    std::string_view v = it->value();
    v = v.substr(0, v.find(';'));
    std::string t(utf8::trimSpace(v));
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return t == "application/x-www-form-urlencoded";
}

bool cookieByte(unsigned char c) { return c >= 0x21 && c < 0x7f && c != '"' && c != ';' && c != '\\' && c != ','; }

gateReply signIn(gate& g, const panel::request& req, const std::string& host) {
    gateReply out;
    out.host = host;
    // Wrong passwords count per limitKey: all of an IPv6 /64 shares them.
    const std::string key = net::limitKey(host);
    if (tooManyFails(g, key)) {
        stats::count(stats::signIn::lockedOut);
        writeLoginCode(out.res, http::status::too_many_requests, "Too many wrong tries. Wait 15 minutes", g.certNote);
        return out;
    }
    std::string typed;
    if (isForm(req)) typed = utf8::trimSpace(formValue(req.body(), "password").value_or(""));
    if (sameText(typed, g.panelPassword)) {
        std::string token = newToken();
        {
            std::lock_guard lock(g.sessionsMu);
            g.sessions[token] = g.now() + sessionLife;
        }
        out.res.result(http::status::see_other);
        out.res.set(http::field::location, "/");
        out.res.set(http::field::cache_control, "no-store");
        out.res.set(http::field::set_cookie, std::string(cookieName) + "=" + token + std::string(cookieAttrs));
        logs::logf("Panel: signed in from %s", logs::mask(host));
        stats::count(stats::signIn::ok);
        return out;
    }
    stats::count(stats::signIn::wrongPassword);
    noteFail(g, key);
    writeLoginCode(out.res, http::status::forbidden, "Wrong password", g.certNote);
    out.wrongPassword = true;
    return out;
}

// ASCII letters compared without case, as in origins and host names.
bool equalNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// A scrape of /metrics without a session needs the metrics token. A host
// that is locked out is refused before its token is looked at; a wrong or
// missing token counts as a wrong password does.
gateReply scrape(gate& g, const panel::request& req, const std::string& host, handler next) {
    gateReply out;
    out.host = host;
    const std::string key = net::limitKey(host);
    if (tooManyFails(g, key)) {
        stats::count(stats::scrapeRefusal::lockedOut);
        out.res = panel::errorReply(http::status::too_many_requests, "Too many wrong tries. Wait 15 minutes");
        return out;
    }
    auto token = bearerToken(req);
    if (token && !g.metricsToken.empty() && sameText(*token, g.metricsToken)) {
        out.signedIn = true;  // its connection is kept, like a signed-in browser's
        out.res = next(req);
        return out;
    }
    stats::count(stats::scrapeRefusal::wrongToken);
    noteFail(g, key);
    out.res = panel::errorReply(http::status::unauthorized, "wrong or missing token");
    out.res.set(http::field::www_authenticate, "Bearer realm=\"VantorelRelay metrics\"");
    out.wrongToken = true;
    return out;
}

// Drops every time older than failWindow; the list stays sorted, oldest first.
void prune(std::vector<clock::time_point>& times, clock::time_point now) {
    // Relies on the order: the first time still inside the window marks the end of the expired
    // run. If none is inside, keep is end() and the list becomes empty.
    auto keep = std::find_if(times.begin(), times.end(), [&](clock::time_point t) { return now - t < failWindow; });
    times.erase(times.begin(), keep);
}
}  // namespace

bool foreignSignIn(const panel::request& req) {
    auto site = req.find("Sec-Fetch-Site");
    if (site != req.end() && site->value() != "same-origin" && site->value() != "none") return true;
    if (req.count(http::field::origin) > 1) return true;
    auto origin = req.find(http::field::origin);
    if (origin == req.end()) return false;
    // Chrome sends "null" from the panel's own page too when the page asks
    // for no referrer; its Sec-Fetch-Site has passed above.
    if (origin->value() == "null") return site == req.end();
    if (req.count(http::field::host) != 1) return true;
    return !equalNoCase(origin->value(), "https://" + std::string(req[http::field::host]));
}

gateReply passwordGate(gate& g, const panel::request& req, std::string_view peer, handler next) {
    gateReply out;
    auto path = targetPath(req.target());
    if (!path) {
        out.res = panel::errorReply(http::status::bad_request, "400 Bad Request");
    } else if (*path == "/login" && req.method_string() == "POST" && foreignSignIn(req)) {
        // Refused before it is counted: another site's page cannot lock the owner out.
        stats::count(stats::signIn::otherSite);
        out.res = panel::errorReply(http::status::forbidden, "Sign in on the panel's own page");
    } else if (*path == "/login" && req.method_string() == "POST") {
        out = signIn(g, req, logs::hostOf2(peer));
    } else if (loggedIn(g, req)) {
        out.signedIn = true;
        out.res = next(req);
    } else if (*path == "/metrics") {
        out = scrape(g, req, logs::hostOf2(peer), next);
    } else if (path->starts_with("/api/")) {
        out.res = panel::errorReply(http::status::unauthorized, "sign in first");
    } else {
        writeLogin(out.res, "", g.certNote);
    }
    secureHeaders(out.res);
    return out;
}

bool loggedIn(gate& g, const panel::request& req) {
    auto token = cookieValue(req, cookieName);
    if (!token) return false;
    auto now = g.now();
    std::lock_guard lock(g.sessionsMu);
    auto it = g.sessions.find(*token);
    if (it == g.sessions.end()) return false;
    // The moment of expiry itself still counts as valid. Use doesn't extend a session, and an
    // expired one is removed when its token is next presented.
    if (now <= it->second) return true;
    g.sessions.erase(it);
    return false;
}

bool tooManyFails(gate& g, const std::string& host) {
    auto now = g.now();
    std::lock_guard lock(g.failsMu);
    auto it = g.fails.find(host);
    if (it == g.fails.end()) return false;
    prune(it->second, now);
    // An empty list locks nothing out: dropping it is the same as keeping it.
    if (it->second.empty()) {
        g.fails.erase(it);
        return false;
    }
    // Strictly more: with exactly maxFails recent failures another try is still allowed, and it is
    // the failure after that which locks the key.
    return it->second.size() > maxFails;
}

void noteFail(gate& g, const std::string& host) {
    auto now = g.now();
    std::lock_guard lock(g.failsMu);
    // Creates the list on a key's first failure. Appending at the end keeps the times in the order
    // that prune depends on.
    g.fails[host].push_back(now);
    // Hosts that never come back would stay for ever: once the table has
    // doubled since the last sweep, prune every host (amortised O(1)).
    if (g.fails.size() >= g.sweepAt) {
        for (auto it = g.fails.begin(); it != g.fails.end();) {
            prune(it->second, now);
            it = it->second.empty() ? g.fails.erase(it) : std::next(it);
        }
        // With 300 keys left the next sweep comes at 1024, with 5000 left at 10000. The floor
        // keeps a small table from being swept at every failure.
        g.sweepAt = std::max<std::size_t>(1024, 2 * g.fails.size());
    }
}

void secureHeaders(panel::response& res) {
    res.set("X-Frame-Options", "DENY");
    res.set(http::field::strict_transport_security, "max-age=86400");
}

void writeLogin(panel::response& reply, std::string_view message, std::string_view note) {
    writeLoginCode(reply, http::status::ok, message, note);
}

void writeLoginCode(panel::response& reply, http::status status, std::string_view message, std::string_view note) {
    static const std::string policy = panel::contentPolicy(loginPage);
    reply.result(status);
    reply.set(http::field::content_type, "text/html; charset=utf-8");
    reply.set(http::field::cache_control, "no-store");
    panel::pageHeaders(reply, policy);
    // Its own form's post then carries the page's origin in every browser
    // (no-referrer makes it "null"), which the sign-in checks; no referrer
    // leaves the panel all the same.
    reply.set("Referrer-Policy", "same-origin");
    std::string body(loginPage);
    body.replace(body.find("{{CERT}}"), 8, note);
    body.replace(body.find("{{ERR}}"), 7, message);
    reply.body() = std::move(body);
}

std::string base64url(std::string_view bytes) {
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // Rounds 4n/3 up, the length without "=" padding: 1 byte gives 2 digits, 2 give 3 and 3 give
    // 4.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        // Old bits may fall off the top of acc harmlessly: at most 4 bits are pending before a
        // byte is added, so only the low 12 are ever read.
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += digits[(acc >> bits) & 63];
        }
    }
    // Pads the leftover bits with zeros on the right. The single byte 0xFF gives "_" for its first
    // six bits, then 11 becomes 110000 = 48, which is "w".
    if (bits > 0) out += digits[(acc << (6 - bits)) & 63];
    return out;
}

std::string newToken() {
    unsigned char b[tokenBytes];
    rnd::bytes(b, sizeof b);
    return base64url(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

std::string makePassword() {
    std::string p;
    // Dashes go before characters 4, 8 and 12, which makes four groups of four, 19 characters in
    // all.
    for (int i = 0; i < 16; ++i) {
        if (i > 0 && i % 4 == 0) p += '-';
        p += passwordAlphabet[rnd::below(static_cast<std::uint32_t>(passwordAlphabet.size()))];
    }
    return p;
}

bool sameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // CRYPTO_memcmp reads the full length wherever the first difference lies, so timing doesn't
    // tell how much of a guess was right. It needs equal lengths, hence the check above.
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string> formValue(std::string_view body, std::string_view name) {
    while (!body.empty()) {
        auto amp = body.find('&');
        std::string_view pair = body.substr(0, amp);
        body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        auto eq = pair.find('=');
        auto key = unescapeForm(pair.substr(0, eq));
        if (!key || *key != name) continue;
        // A name without "=" counts as present with an empty value. A value with a broken escape
        // is passed over, and a later pair of the same name may still answer.
        auto value = unescapeForm(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        if (value) return value;
    }
    return std::nullopt;
}

std::optional<std::string_view> bearerToken(const panel::request& req) {
    auto [first, last] = req.equal_range(http::field::authorization);
    if (first == last || std::next(first) != last) return std::nullopt;
    std::string_view v = first->value();
    constexpr std::string_view scheme = "bearer";
    if (v.size() <= scheme.size() || v[scheme.size()] != ' ') return std::nullopt;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(v[i])) != scheme[i]) return std::nullopt;
    return utf8::trimSpace(v.substr(scheme.size()));
}

std::optional<std::string> cookieValue(const panel::request& req, std::string_view name) {
    auto [first, last] = req.equal_range(http::field::cookie);
    for (auto it = first; it != last; ++it) {
        std::string_view rest = it->value();
        while (!rest.empty()) {
            auto semi = rest.find(';');
            std::string part(utf8::trimSpace(rest.substr(0, semi)));
            rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
            auto eq = part.find('=');
            if (eq == std::string::npos || std::string_view(part).substr(0, eq) != name) continue;
            std::string_view v = std::string_view(part).substr(eq + 1);
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            if (std::all_of(v.begin(), v.end(), [](char c) { return cookieByte(static_cast<unsigned char>(c)); }))
                return std::string(v);
        }
    }
    return std::nullopt;
}

std::string tokenFileBeside(const std::string& passwordFile) {
    return (std::filesystem::path(passwordFile).parent_path() / tokenFileName).string();
}

namespace {
// A secret kept in a file of its own: the file's trimmed content when it
// has least bytes or more, else a new one from make, written with a line
// feed (mode 0600 for a new file; an existing one keeps its mode unless
// forceMode). A failure to save is reported on the console as "Couldn't
// save the " what; the new secret is used all the same.
std::string loadOrMake(const std::string& path, std::size_t least, std::string (*make)(), bool forceMode,
                       std::string_view what) {
    std::string text;
    if (auto e = readWhole(path, text); !e) {
        std::string v(utf8::trimSpace(text));
        if (v.size() >= least) return v;
    }
    std::string v = make();
    auto dir = std::filesystem::path(path).parent_path().string();
    if (!dir.empty()) mkdirAll(dir, 0700);  // a failure shows in the write below
    if (auto e = writeWhole(path, v + "\n", 0600, forceMode))
        logs::printLine("Couldn't save the " + std::string(what) + ": " + *e, logs::level::error);
    return v;
}
}  // namespace

std::string loadOrMakeToken(const std::string& path) { return loadOrMake(path, minToken, newToken, true, "metrics token"); }

std::string loadOrMakePassword(const std::string& path) {
    return loadOrMake(path, minPassword, makePassword, false, "panel password");
}
}  // namespace server
