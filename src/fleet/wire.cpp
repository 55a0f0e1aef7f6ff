// The fleet's pure text rules.
#include "fleet/wire.hpp"

#include "common/hostport.hpp"
#include "common/random.hpp"
#include "relay/text.hpp"

#include <arpa/inet.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <charconv>
#include <cstdlib>
#include <memory>

namespace fleet {
namespace {
// Lower case only, which gives each value one spelling. The position of a digit here is its value,
// which replayGuard::admit relies on.
constexpr std::string_view hexDigits = "0123456789abcdef";
constexpr std::string_view prefix = "vantorel:";
// Each kind of proof starts with its own label, so a MAC made for one purpose does not verify as
// another, even over the same fields.
constexpr std::string_view carrierLabel = "vantorel hop ask";
constexpr std::string_view holderLabel = "vantorel hop answer";
constexpr std::string_view nodeLabel = "vantorel node";
constexpr std::string_view listLabel = "vantorel list";
// 16 digits, so a claim's token stands for 8 bytes.
constexpr std::size_t tokenHex = 16;

std::string hex(const unsigned char* p, std::size_t n) {
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out += hexDigits[p[i] >> 4];
        out += hexDigits[p[i] & 15];
    }
    return out;
}

bool isHex(std::string_view s, std::size_t len) {
    if (s.size() != len) return false;
    for (char c : s)
        if (hexDigits.find(c) == std::string_view::npos) return false;
    return true;
}

// A decimal number without sign in [0, max]; none otherwise.
std::optional<std::int64_t> decimal(std::string_view s, std::int64_t max) {
    // INT64_MAX has 19 digits, so anything longer is refused unparsed. Leading zeros are accepted
    // ("007" gives 7); callers that need one spelling compare the text themselves.
    if (s.empty() || s.size() > 19) return std::nullopt;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops at the first character it cannot use, so the end check is what refuses
    // "12x".
    if (ec != std::errc() || end != s.data() + s.size() || v < 0 || v > max) return std::nullopt;
    return v;
}

// Splits at single spaces; none when a field is empty.
std::optional<std::vector<std::string_view>> spaced(std::string_view s) {
    // The fields are views into the caller's text and must not outlive it. "a b" gives two fields;
    // "a  b", "a " and the empty text give none, so a line that splits has exactly one spelling of
    // its spacing.
    std::vector<std::string_view> out;
    for (;;) {
        auto sp = s.find(' ');
        std::string_view f = s.substr(0, sp);
        if (f.empty()) return std::nullopt;
        out.push_back(f);
        if (sp == std::string_view::npos) return out;
        s.remove_prefix(sp + 1);
    }
}
}  // namespace

std::optional<directoryAddress> parseDirectoryURL(std::string_view url) {
    constexpr std::string_view tcpScheme = "redis://", unixScheme = "redis+unix://";
    directoryAddress d;
    if (url.starts_with(unixScheme)) {
        std::string_view path = url.substr(unixScheme.size());
        // The path must be absolute and name something after the slash. A zero byte would cut it
        // short where it is used as a C string.
        if (path.size() < 2 || path[0] != '/' || path.find('\0') != std::string_view::npos) return std::nullopt;
        d.local = true;
        d.path = std::string(path);
        return d;
    }
    if (!url.starts_with(tcpScheme)) return std::nullopt;
    std::string_view rest = url.substr(tcpScheme.size());
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    auto hp = net::splitHostPort(rest);
    if (!hp || hp->host.empty() || !decimal(hp->port, 65535) || *decimal(hp->port, 65535) == 0) return std::nullopt;
    // A user name, path or query is refused, not silently ignored, so nobody believes a setting
    // took effect that the link does not use.
    for (char c : hp->host)
        if (c == '/' || c == '@' || c == '?' || c == '#' || static_cast<unsigned char>(c) <= ' ') return std::nullopt;
    d.host = hp->host;
    d.port = hp->port;
    return d;
}

std::optional<std::string> ipLiteral(std::string_view text) {
    // 45 characters is the longest text form of an IPv6 address, one with an IPv4 tail.
    if (text.empty() || text.size() > 45) return std::nullopt;
    std::string t(text);
    unsigned char buf[16];
    char out[INET6_ADDRSTRLEN];
    // Converting to bytes and back gives the canonical spelling: 2001:DB8:0:0:0:0:0:1 comes out as
    // 2001:db8::1. Callers use that to compare addresses as plain text.
    if (::inet_pton(AF_INET, t.c_str(), buf) == 1) return std::string(::inet_ntop(AF_INET, buf, out, sizeof out));
    if (::inet_pton(AF_INET6, t.c_str(), buf) == 1) return std::string(::inet_ntop(AF_INET6, buf, out, sizeof out));
    return std::nullopt;
}

// Gives the one canonical spelling of a relay's address, with a literal IP and no host name. Names
// serve as directory keys and as MAC input, so two spellings of one relay would count as two
// relays.
std::optional<std::string> nodeAddress(std::string_view text) {
    auto hp = net::splitHostPort(text);
    if (!hp) return std::nullopt;
    auto port = decimal(hp->port, 65535);
    // A leading zero is refused, as 07000 and 7000 would be the same port under two names.
    if (!port || *port == 0 || hp->port.size() > 5 || hp->port[0] == '0') return std::nullopt;
    auto ip = ipLiteral(hp->host);
    if (!ip) return std::nullopt;
    bool v6 = ip->find(':') != std::string::npos;
    // A bracketed host must be IPv6 and an IPv6 host must be bracketed.
    if (v6 != (text[0] == '[')) return std::nullopt;
    return v6 ? "[" + *ip + "]:" + hp->port : *ip + ":" + hp->port;
}

// Splits without checking the address, so node should already have passed nodeAddress; text that
// does not split gives an empty string.
std::string nodeIP(std::string_view node) {
    auto hp = net::splitHostPort(node);
    return hp ? hp->host : std::string();
}

std::string keyFrom(std::string_view t) {
    // Trims the end alone, such as the line break an editor leaves in a key file; leading blanks
    // count as part of the key. The length is tested after trimming, and a key that is too short
    // comes back as an empty string.
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ' || t.back() == '\t'))
        t.remove_suffix(1);
    return t.size() < keyMin ? std::string() : std::string(t);
}

namespace {
// One HMAC-SHA256 context per thread, keyed once: each proof then costs
// the hashing alone, not a fetch of the algorithm and a new context.
class keyedMac {
public:
    keyedMac() {
        // The context holds its own reference to the algorithm, so the fetched handle can be freed
        // right after.
        EVP_MAC* m = ::EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (m) ctx_ = ::EVP_MAC_CTX_new(m);
        ::EVP_MAC_free(m);
        if (!ctx_) std::abort();  // out of memory, or an OpenSSL without HMAC
    }
    ~keyedMac() { ::EVP_MAC_CTX_free(ctx_); }

    std::string of(std::string_view key, const std::string& msg) {
        const unsigned char* k = reinterpret_cast<const unsigned char*>(key.data());
        // The context stays keyed between calls, and the key is set again only when it differs
        // from the last one. Initialising with a null key restarts the computation under the key
        // and digest already set.
        bool fresh = key != key_;
        if (fresh) {
            char digest[] = "SHA256";
            OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                   OSSL_PARAM_construct_end()};
            if (::EVP_MAC_init(ctx_, k, key.size(), params) != 1) std::abort();
            key_.assign(key);
        } else if (::EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1) {  // the same key again
            std::abort();
        }
        unsigned char out[EVP_MAX_MD_SIZE];
        std::size_t len = 0;
        if (::EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1 ||
            ::EVP_MAC_final(ctx_, out, &len, sizeof out) != 1)
            std::abort();
        return hex(out, len);
    }

private:
    EVP_MAC_CTX* ctx_ = nullptr;
    std::string key_;
};
}  // namespace

// Label and parts each end in LF, so the borders are part of what is proved: ("ab", "c") and ("a",
// "bc") give different messages. That holds as long as no part but the last contains an LF; a
// list's body, which does, is therefore passed last.
std::string mac(std::string_view key, std::string_view label, const std::vector<std::string_view>& parts) {
    std::string msg(label);
    msg += '\n';
    for (auto p : parts) {
        msg.append(p);
        msg += '\n';
    }
    // One per thread, so no lock is needed around the context.
    thread_local keyedMac m;
    return m.of(key, msg);
}

bool sameMac(std::string_view a, std::string_view b) {
    // The comparison takes the same time wherever the texts differ, so timing does not show how
    // many leading digits of a guess were right. Requiring macHex digits also keeps two empty
    // texts from counting as equal.
    return a.size() == b.size() && a.size() == macHex && ::CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string randomHex(std::size_t bytes) {
    unsigned char b[64];
    // Asks above 64 bytes are cut to 64, giving 128 digits, to stay inside the buffer.
    if (bytes > sizeof b) bytes = sizeof b;
    rnd::bytes(b, bytes);
    return hex(b, bytes);
}

// Five fields separated by single spaces, in the order parseHopHello expects; no line end is
// added.
std::string hopHello(const hopHelloLine& h) {
    std::string s(relay::magic);
    s.append(" ").append(hopWord).append(" ").append(h.node).append(" ").append(std::to_string(h.ms));
    s.append(" ").append(h.nonce);
    return s;
}

std::optional<hopHelloLine> parseHopHello(const std::vector<std::string_view>& f) {
    if (f.size() != 5 || f[0] != relay::magic || f[1] != hopWord || !isHex(f[4], nonceHex)) return std::nullopt;
    auto node = nodeAddress(f[2]);
    auto ms = decimal(f[3], INT64_MAX);
    // Canonical only: the proof covers the text as sent.
    if (!node || *node != f[2] || !ms || std::to_string(*ms) != f[3]) return std::nullopt;
    // The parsed values can be turned back into exactly the text received, so the proofs computed
    // from this struct match those of the sender.
    return hopHelloLine{std::move(*node), *ms, std::string(f[4])};
}

// Binds the request to both relays, the time and the nonce: the same proof fails at another
// holder, for another request or with another nonce.
std::string carrierProof(std::string_view key, const hopHelloLine& h, std::string_view to, std::string_view request) {
    std::string ms = std::to_string(h.ms);
    return mac(key, carrierLabel, {h.node, to, ms, h.nonce, request});
}

// Covers the carrier's own nonce, so an answer kept from an earlier hop does not fit this one. Its
// separate label means the carrier's proof cannot simply be sent back as the answer.
std::string holderProof(std::string_view key, const hopHelloLine& h, std::string_view to) {
    std::string ms = std::to_string(h.ms);
    return mac(key, holderLabel, {h.node, to, ms, h.nonce});
}

std::string hopAck(std::string_view proof) {
    std::string s(hopWord);
    s.append(" ").append(proof);
    return s;
}

std::optional<std::string> parseHopAck(std::string_view line) {
    auto f = spaced(line);
    if (!f || f->size() != 2 || (*f)[0] != hopWord || !isHex((*f)[1], macHex)) return std::nullopt;
    return std::string((*f)[1]);
}

// Decides whether an ask is new, and remembers it when it is. Expired entries go first to make
// room, then come the time window, the repeat check and the size limit; a refused ask leaves no
// trace. The nonce must already have passed isHex, as its digits are packed unchecked.
replayGuard::verdict replayGuard::admit(std::int64_t ms, std::string_view nonce, std::int64_t nowMs) {
    // Entries stand in order of arrival, not of expiry, so one may wait behind a front that
    // expires later. That costs a little room and changes no verdict.
    while (!order_.empty() && order_.front().until < nowMs) {
        seen_.erase(order_.front().k);
        order_.pop_front();
    }
    // An ask from before startedMs_ is refused because this guard may not know whether it was
    // taken already. The upper bound also keeps ms + pastMs below from overflowing on a huge time.
    if (ms < nowMs - pastMs || ms > nowMs + aheadMs || ms <= startedMs_) return verdict::stale;
    key k;
    for (std::size_t i = 0; i < nonceHex && i < nonce.size(); ++i) {
        // The first half of the digits fills hi and the rest lo, four bits each: "1f" gives 1,
        // then 1 * 16 + 15 = 31. Fixed-size keys avoid storing a string for each ask.
        std::uint64_t& half = i < nonceHex / 2 ? k.hi : k.lo;
        half = half << 4 | static_cast<std::uint64_t>(hexDigits.find(nonce[i]));
    }
    if (seen_.contains(k)) return verdict::seen;
    // A full guard refuses new asks and evicts nothing, since a forgotten ask could be admitted a
    // second time.
    if (seen_.size() >= maxKept) return verdict::full;
    seen_.insert(k);
    // Kept until the time check refuses the ask by itself.
    order_.push_back(entry{ms + pastMs, k});
    return verdict::fresh;
}

// Listed oldest first, the order the rebuilding constructor needs so that expiry from the front
// goes on working.
std::vector<replayGuard::taken> replayGuard::takenAsks() const {
    std::vector<taken> out;
    out.reserve(order_.size());
    for (auto& e : order_) out.push_back({e.until, e.k.hi, e.k.lo});
    return out;
}

replayGuard::replayGuard(std::int64_t startedMs, const std::vector<taken>& asks) : startedMs_(startedMs) {
    for (auto& a : asks) {
        key k{a.hi, a.lo};
        // Repeats and anything above maxKept are skipped in both containers, which keeps seen_ and
        // order_ holding the same keys.
        if (seen_.size() >= maxKept || !seen_.insert(k).second) continue;
        order_.push_back(entry{a.until, k});
    }
}

// The exact text that the carrier's proof covers. Both sides must build it here, since a single
// changed space would make the proof fail.
std::string hopRequestText(hopKind kind, std::string_view what, std::string_view address) {
    std::string s = kind == hopKind::join ? "JOIN " : "ACCEPT ";
    s.append(what).append(" ").append(address);
    return s;
}

// Takes the proof first, then the verb, the code or id, and the address. It checks form only;
// whether the proof is right must be tested against q.request by whoever holds the key and the
// hello.
std::optional<hopRequest> parseHopRequest(std::string_view line) {
    auto f = spaced(line);
    if (!f || f->size() != 4 || !isHex((*f)[0], macHex)) return std::nullopt;
    hopRequest q;
    if ((*f)[1] == "JOIN") {
        q.kind = hopKind::join;
        // A carried code is one the carrier looked up: always a valid one.
        if (!relay::valid((*f)[2])) return std::nullopt;
    } else if ((*f)[1] == "ACCEPT") {
        q.kind = hopKind::accept;
        // The id is parsed just to validate it; q.what keeps the text as sent, because that is
        // what the proof covers.
        if (!relay::parseID((*f)[2])) return std::nullopt;
    } else {
        return std::nullopt;
    }
    auto ip = ipLiteral((*f)[3]);
    if (!ip || *ip != (*f)[3]) return std::nullopt;  // canonical only: the proof covers the text as sent
    q.what = std::string((*f)[2]);
    q.address = std::move(*ip);
    // Single spaces and a canonical address were enforced above, so this rebuilt text equals the
    // part of the line after the proof.
    q.request = hopRequestText(q.kind, q.what, q.address);
    q.proof = std::string((*f)[0]);
    return q;
}

// The word after the prefix keeps the four kinds of key apart, so a code and a relay name cannot
// land on the same entry. Slot 3, for instance, ends in slot:3.
std::string codeKey(std::string_view code) { return std::string(prefix) + "code:" + std::string(code); }
std::string nodeKey(std::string_view node) { return std::string(prefix) + "node:" + std::string(node); }
std::string listKey(std::string_view node) { return std::string(prefix) + "list:" + std::string(node); }
std::string slotKey(int index) { return std::string(prefix) + "slot:" + std::to_string(index); }

// Relay and token together identify one claim, so the same code claimed twice by one relay can
// still be told apart by the token.
std::string claimValue(std::string_view node, std::string_view token) {
    std::string s(node);
    s.append(" ").append(token);
    return s;
}

std::optional<claim> parseClaim(std::string_view value) {
    auto f = spaced(value);
    if (!f || f->size() != 2 || !isHex((*f)[1], tokenHex)) return std::nullopt;
    auto node = nodeAddress((*f)[0]);
    // The name must be in canonical form already, so it can be compared with other relay names as
    // text.
    if (!node || *node != (*f)[0]) return std::nullopt;
    return claim{std::move(*node), std::string((*f)[1])};
}

// The MAC covers the relay's name although the value does not contain it: a record copied under
// another relay's key does not verify there.
std::string nodeValue(std::string_view key, std::string_view node, nodeRecord r) {
    std::string index = std::to_string(r.index), rooms = std::to_string(r.rooms);
    return index + " " + rooms + " " + mac(key, nodeLabel, {node, index, rooms});
}

std::optional<nodeRecord> parseNodeValue(std::string_view key, std::string_view node, std::string_view value) {
    auto f = spaced(value);
    if (!f || f->size() != 3) return std::nullopt;
    // An index has to lie in 0 to maxNodes - 1, so a record written with index -1 is refused here.
    // Rooms may go up to 1048576.
    auto index = decimal((*f)[0], maxNodes - 1);
    auto rooms = decimal((*f)[1], 1 << 20);
    if (!index || !rooms || !isHex((*f)[2], macHex)) return std::nullopt;
    // Computed over the fields as received, not over the parsed numbers, so no rewriting can hide
    // a difference from what was signed.
    if (!sameMac((*f)[2], mac(key, nodeLabel, {node, (*f)[0], (*f)[1]}))) return std::nullopt;
    return nodeRecord{static_cast<int>(*index), static_cast<int>(*rooms)};
}

// Checks one game line as a listing would carry it and returns its code. The line came from
// another relay and is kept as text, so its shape is checked here.
std::optional<std::string> gameLineCode(std::string_view line) {
    if (!line.starts_with("GAME ") || line.size() < 2 || line.back() != '\n') return std::nullopt;
    // Drops the 5 characters of "GAME " and the final LF. A line that passed the test above has at
    // least 6 characters, so the length cannot wrap below zero.
    std::string_view body = line.substr(5, line.size() - 6);
    int bars = 0;
    for (char c : body) {
        // Control characters are refused, so a line cannot hide a second LF inside; bytes of 0x80
        // and above pass, which lets UTF-8 text through.
        if (c == '|') ++bars;
        else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    }
    // Eight bars mean exactly nine fields, the code being the first.
    if (bars != 8) return std::nullopt;
    std::string_view code = body.substr(0, body.find('|'));
    if (!relay::valid(code)) return std::nullopt;
    return std::string(code);
}

std::string listValue(std::string_view key, std::string_view node, const std::vector<listRow>& rows) {
    std::string body;
    for (auto& r : rows) {
        body += std::to_string(r.openedMs);
        body += ' ';
        // The LF of the line is the only row separator, so a line without it would merge with the
        // next row.
        body += r.line;  // ends in LF
    }
    // The MAC follows the last LF directly with no separator; the reader finds it by its fixed
    // length. It covers the relay's name, so one relay's list does not verify as another's.
    return body + mac(key, listLabel, {node, body});
}

std::optional<std::vector<listRow>> parseListValue(std::string_view key, std::string_view node,
                                                   std::string_view value) {
    // The size is checked before any hashing, and the MAC before any parsing. A value of exactly
    // macHex characters is a valid empty list.
    if (value.size() > listBlobMax || value.size() < macHex) return std::nullopt;
    std::string_view body = value.substr(0, value.size() - macHex);
    if (!sameMac(value.substr(body.size()), mac(key, listLabel, {node, body}))) return std::nullopt;
    return parseListRows(body);
}

// All or nothing: one bad row refuses the whole list. The size is tested here again because this
// can be called with a body that did not come through parseListValue.
std::optional<std::vector<listRow>> parseListRows(std::string_view body) {
    if (body.size() > listBlobMax) return std::nullopt;
    std::vector<listRow> rows;
    while (!body.empty()) {
        auto lf = body.find('\n');
        // Reached only while text remains, so listMax rows are accepted and one more refuses the
        // list. A last row without LF is refused too.
        if (lf == std::string_view::npos || rows.size() >= listMax) return std::nullopt;
        std::string_view l = body.substr(0, lf + 1);
        body.remove_prefix(lf + 1);
        // The first space ends the time; the one inside "GAME " comes later. A row "1700 GAME ..."
        // thus gives 1700 and the line from GAME on, its LF included.
        auto sp = l.find(' ');
        if (sp == std::string_view::npos) return std::nullopt;
        auto ms = decimal(l.substr(0, sp), INT64_MAX);
        auto code = gameLineCode(l.substr(sp + 1));
        if (!ms || !code) return std::nullopt;
        rows.push_back(listRow{*ms, std::move(*code), std::string(l.substr(sp + 1))});
    }
    return rows;
}
}  // namespace fleet
