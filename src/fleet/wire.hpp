// The fleet's pure text rules: the directory's address, a relay's node
// address, the shared key, the hop's lines between relays and what the
// relays keep in the directory. No sockets and no clocks here, so every
// parser of what a peer relay or the directory sends can be fuzzed.
#pragma once
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace fleet {
inline constexpr std::size_t keyMin = 32;  // bytes of shared key at least
inline constexpr std::size_t nonceHex = 32;  // a 16-byte nonce in hex
inline constexpr std::size_t macHex = 64;  // an HMAC-SHA256 in hex
inline constexpr int maxNodes = 256;  // node indexes 0..255, the low byte of a join id
inline constexpr std::size_t listMax = 200;  // GAME rows a relay publishes
inline constexpr std::size_t listBlobMax = 64 * 1024;  // bytes of one published list

// Where the directory listens: "redis://HOST:PORT" or "redis+unix:///PATH".
struct directoryAddress {
    bool local = false;  // a Unix socket at path
    std::string host, port, path;
};
std::optional<directoryAddress> parseDirectoryURL(std::string_view url);

// A relay's address on the fleet's network, "IP:PORT" or "[IPv6]:PORT",
// an address literal with a port 1..65535, in canonical form; none for
// anything else (names included: a value read from the directory must be
// usable as it is).
std::optional<std::string> nodeAddress(std::string_view text);
// The IP part of a canonical node address.
std::string nodeIP(std::string_view node);
// An IP address literal (the claimed address of a carried player), in
// canonical form; none otherwise.
std::optional<std::string> ipLiteral(std::string_view text);

// The key file's content without white space at its end; empty when what
// remains is shorter than keyMin.
std::string keyFrom(std::string_view fileText);

// HMAC-SHA256 of label and the parts, each followed by a line feed, in
// lower-case hex.
std::string mac(std::string_view key, std::string_view label, const std::vector<std::string_view>& parts);
// Equal hex texts, compared in constant time for texts of equal length.
bool sameMac(std::string_view a, std::string_view b);
// n random bytes in lower-case hex.
std::string randomHex(std::size_t bytes);

// The hop. The carrying relay opens a connection to the holding relay's
// node address and writes its whole ask at once, two lines: "VNTREL1 HOP
// FROM TIME NONCE" (its own node address, its wall clock in Unix
// milliseconds and a fresh nonce), then its proof and the request,
// "PROOF JOIN CODE ADDRESS" or "PROOF ACCEPT ID ADDRESS", where ADDRESS is
// the player's or host's own address as the carrier saw it. The proof
// covers both relays' node addresses, the time, the nonce and the request,
// so the holder checks it without a round trip; a time outside the
// holder's window or a nonce it has taken within it is refused
// (replayGuard), so no ask passes twice, nor at another relay. The holder
// then proves itself over the same nonce ("HOP PROOF") before it answers
// the request as it answers a connection of ADDRESS; the carrier passes
// nothing on before that proof.
inline constexpr std::string_view hopWord = "HOP";
struct hopHelloLine {
    std::string node;  // the carrier's node address
    std::int64_t ms = 0;
    std::string nonce;
};
// The carrier's first line, without LF.
std::string hopHello(const hopHelloLine& h);
// The carrier's first line already split at white space; none when it is
// not a hop's first line.
std::optional<hopHelloLine> parseHopHello(const std::vector<std::string_view>& fields);
// The carrier's proof of its ask to the relay called to.
std::string carrierProof(std::string_view key, const hopHelloLine& h, std::string_view to, std::string_view request);
// The holder's proof, over the same ask, that it has the key too.
std::string holderProof(std::string_view key, const hopHelloLine& h, std::string_view to);
std::string hopAck(std::string_view proof);  // "HOP PROOF"
// The proof of a holder's "HOP PROOF" line; none for any other line.
std::optional<std::string> parseHopAck(std::string_view line);

// The asks a holding relay has taken, each kept until its time is out of
// the window, so that none passes twice. An ask must be no older than
// pastMs and no more than aheadMs ahead of the holder's clock (aheadMs is
// for clocks that differ a little; the relays' clocks are kept in time),
// and newer than the holder's start: every ask an earlier run of the
// holder took was made before this run started, unless the carrier's clock
// ran ahead by more than the restart took. At most maxKept asks are kept;
// past that the holder refuses until some expire. Not locked: the caller
// guards it.
class replayGuard {
public:
    static constexpr std::int64_t pastMs = 10000, aheadMs = 2000;
    static constexpr std::size_t maxKept = std::size_t(1) << 20;
    enum class verdict { fresh, stale, seen, full };

    explicit replayGuard(std::int64_t startedMs) : startedMs_(startedMs) {}
    // Takes the ask of time ms and nonce (nonceHex hex digits) when it is
    // fresh.
    verdict admit(std::int64_t ms, std::string_view nonce, std::int64_t nowMs);
    std::size_t kept() const { return seen_.size(); }

    // An ask taken, as a handover carries it: the successor goes on from
    // the same start and refuses the asks this run took.
    struct taken {
        std::int64_t until;
        std::uint64_t hi, lo;
    };
    std::int64_t startedMs() const { return startedMs_; }
    std::vector<taken> takenAsks() const;
    // A guard of the run that handed over: its start and its asks, in the
    // order taken (none beyond maxKept).
    replayGuard(std::int64_t startedMs, const std::vector<taken>& asks);

private:
    struct key {
        std::uint64_t hi = 0, lo = 0;
        bool operator==(const key&) const = default;
    };
    struct keyHash {
        std::size_t operator()(const key& k) const { return static_cast<std::size_t>(k.hi ^ (k.lo * 0x9E3779B97F4A7C15ull)); }
    };
    struct entry {
        std::int64_t until;
        key k;
    };
    std::int64_t startedMs_;
    std::unordered_set<key, keyHash> seen_;
    std::deque<entry> order_;  // in the order taken
};

enum class hopKind { join, accept };
struct hopRequest {
    hopKind kind = hopKind::join;
    std::string what;     // the code, or the join id in decimal
    std::string address;  // the player's or host's address, canonical
    std::string request;  // the text the proof covers: "JOIN CODE ADDRESS"
    std::string proof;
};
std::string hopRequestText(hopKind kind, std::string_view what, std::string_view address);
// The carrier's line "PROOF JOIN CODE ADDRESS" or "PROOF ACCEPT ID ADDRESS".
std::optional<hopRequest> parseHopRequest(std::string_view line);

// Directory keys.
std::string codeKey(std::string_view code);
std::string nodeKey(std::string_view node);
std::string listKey(std::string_view node);
std::string slotKey(int index);
inline constexpr std::string_view nodesKey = "vantorel:nodes";

// A code's value: the holding relay's node address and the claim's own
// token, so that a room that ends removes its own claim and never a newer
// one of the same code.
std::string claimValue(std::string_view node, std::string_view token);
struct claim {
    std::string node, token;
};
std::optional<claim> parseClaim(std::string_view value);

// A relay's record: its join-id index and its open rooms, signed with the
// key, so that what the directory says of a relay (and where hops go)
// comes from a relay of the fleet.
struct nodeRecord {
    int index = -1;
    int rooms = 0;
};
std::string nodeValue(std::string_view key, std::string_view node, nodeRecord r);
std::optional<nodeRecord> parseNodeValue(std::string_view key, std::string_view node, std::string_view value);

// A relay's published list: its oldest listed games, each a line of its
// wall-clock open time in Unix milliseconds and its GAME line, and a last
// line with the proof over the node and the rows.
struct listRow {
    std::int64_t openedMs = 0;
    std::string code;
    std::string line;  // "GAME ...\n", as LIST sends it
};
std::string listValue(std::string_view key, std::string_view node, const std::vector<listRow>& rows);
// The rows, or none when the value is not a signed list of GAME lines of
// the node.
std::optional<std::vector<listRow>> parseListValue(std::string_view key, std::string_view node,
                                                   std::string_view value);
// The rows of a list's body (what the proof covers); none when a line is
// not a row.
std::optional<std::vector<listRow>> parseListRows(std::string_view body);
// A GAME line as LIST writes it ("GAME " and nine fields, with the LF):
// its code, or none.
std::optional<std::string> gameLineCode(std::string_view line);
}  // namespace fleet
