// The fleet's text rules (the directory's address, node addresses, the
// key, the hop's lines, what the relays keep in the directory), the reply
// reader of the directory's protocol, and the PROXY v2 header of a load
// balancer in front of the fleet.
#include "app/proxy.hpp"
#include "fleet/redis.hpp"
#include "fleet/wire.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {
using sv = std::string_view;
// Both keys have 40 characters, above the 32 that keyFrom asks for. The second serves to show that
// what one key signed fails under another.
const std::string key(40, 'k');
const std::string otherKey(40, 'x');

TEST(FleetWire, DirectoryURL) {
    // A Unix socket address fills only path and sets local; a TCP one fills host and port, with
    // the brackets of an IPv6 host removed. A single closing slash is allowed, but a database
    // number, a password or a missing port refuses the whole address.
    struct {
        sv in;
        bool ok;
        bool local;
        std::string host, port, path;
    } cases[] = {
        {"redis://10.0.0.5:6379", true, false, "10.0.0.5", "6379", ""},
        {"redis://redis.internal:6380/", true, false, "redis.internal", "6380", ""},
        {"redis://[fd00::5]:6379", true, false, "fd00::5", "6379", ""},
        {"redis+unix:///run/redis/redis.sock", true, true, "", "", "/run/redis/redis.sock"},
        {"redis://10.0.0.5", false, false, "", "", ""},
        {"redis://10.0.0.5:0", false, false, "", "", ""},
        {"redis://10.0.0.5:70000", false, false, "", "", ""},
        {"redis://:pw@10.0.0.5:6379", false, false, "", "", ""},
        {"redis://10.0.0.5:6379/0", false, false, "", "", ""},
        {"rediss://10.0.0.5:6379", false, false, "", "", ""},
        {"redis+unix://relative.sock", false, false, "", "", ""},
        {"", false, false, "", "", ""},
    };
    for (auto& c : cases) {
        auto d = fleet::parseDirectoryURL(c.in);
        // An ASSERT, because the lines below read through d. Refused addresses leave the loop at
        // the continue, so the blank fields in their rows are never compared.
        ASSERT_EQ(d.has_value(), c.ok) << c.in;
        if (!d) continue;
        EXPECT_EQ(d->local, c.local) << c.in;
        EXPECT_EQ(d->host, c.host) << c.in;
        EXPECT_EQ(d->port, c.port) << c.in;
        EXPECT_EQ(d->path, c.path) << c.in;
    }
}

TEST(FleetWire, NodeAddress) {
    struct {
        sv in;
        std::optional<std::string> want;
    } cases[] = {
        {"10.0.0.11:47620", "10.0.0.11:47620"},
        {"[fd00:0::1]:47620", "[fd00::1]:47620"},
        {"[::ffff:10.0.0.1]:1", "[::ffff:10.0.0.1]:1"},
        {"10.0.0.11:65535", "10.0.0.11:65535"},
        {"10.0.0.11:0", std::nullopt},
        {"10.0.0.11:047620", std::nullopt},
        {"10.0.0.11:65536", std::nullopt},
        {"10.0.0.11", std::nullopt},
        {"relay-a:47620", std::nullopt},  // names are not looked up
        {"[10.0.0.11]:47620", std::nullopt},
        {"fd00::1:47620", std::nullopt},
        {"010.0.0.11:47620", std::nullopt},
        {"10.0.0.11:47620 ", std::nullopt},
        {"", std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(fleet::nodeAddress(c.in), c.want) << c.in;
    // The port goes, and so do the brackets that an IPv6 address needs only beside a port.
    EXPECT_EQ(fleet::nodeIP("[fd00::1]:47620"), "fd00::1");
    EXPECT_EQ(fleet::nodeIP("10.0.0.11:47620"), "10.0.0.11");
}

// HMAC-SHA256 over the label and the parts, each with a line feed; the
// kept context gives the same answer after another key was used.
TEST(FleetWire, Mac) {
    // A fixed digest pins the exact bytes that are signed. Tests that sign and check with the same
    // code would still pass if the layout changed on both sides, but relays running the old and
    // the new layout would refuse each other.
    const std::string want = "84389a3187a975e6bb0517bf140d15b1c24727ac6471b49185bcae7a53bf3006";
    EXPECT_EQ(fleet::mac(key, "vantorel node", {"a", "b"}), want);
    EXPECT_EQ(fleet::mac(otherKey, "L", {}), "422356878e37c480fe02af1a09c0e7eb8d8e99fac6eb5fe93710a8fc11ceda36");
    // Asked twice on purpose: the first call comes just after a different key, the second after
    // the same one, so a context left over from either case must not alter the answer.
    EXPECT_EQ(fleet::mac(key, "vantorel node", {"a", "b"}), want);
    EXPECT_EQ(fleet::mac(key, "vantorel node", {"a", "b"}), want);
    EXPECT_TRUE(fleet::sameMac(want, want));
    // Only the last of the 64 digits differs, 6 against 7, so a comparison that stops early would
    // be caught here.
    EXPECT_FALSE(fleet::sameMac(want, std::string(want).replace(63, 1, "7")));
    EXPECT_FALSE(fleet::sameMac(want.substr(1), want.substr(1)));  // only whole proofs
}

TEST(FleetWire, Key) {
    EXPECT_EQ(fleet::keyFrom(std::string(32, 'a') + "\n"), std::string(32, 'a'));
    // The length is judged after trimming: 35 characters come in, 31 remain, and the result is the
    // empty string that stands for no usable key.
    EXPECT_EQ(fleet::keyFrom(std::string(31, 'a') + " \r\n\t"), "");
    EXPECT_EQ(fleet::keyFrom(""), "");
    EXPECT_EQ(fleet::keyFrom(" " + std::string(32, 'a')), " " + std::string(32, 'a'));  // only the end is trimmed
}

// The whole exchange as both relays make it, and each way it must fail.
TEST(FleetWire, HopProofs) {
    std::string nonce = fleet::randomHex(16);
    ASSERT_EQ(nonce.size(), fleet::nonceHex);
    EXPECT_NE(nonce, fleet::randomHex(16));

    std::string node = "[fd00::12]:47620", to = "10.0.0.11:47620";
    // This is the ask that both sides' proofs cover: the carrier's address, its time in
    // milliseconds and a random nonce.
    fleet::hopHelloLine h{node, 1767225600123, nonce};
    std::string hello = fleet::hopHello(h);
    EXPECT_EQ(hello, "VNTREL1 HOP " + node + " 1767225600123 " + nonce);
    // A first line, even with the longest node address.
    fleet::hopHelloLine longest{"[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535", INT64_MAX, nonce};
    // The address takes 47 characters and the largest time 19 digits; with the words, the spaces
    // and the nonce the line must stay within 120.
    EXPECT_LE(fleet::hopHello(longest).size(), 120u);
    auto got = fleet::parseHopHello({"VNTREL1", "HOP", node, "1767225600123", nonce});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->nonce, nonce);
    EXPECT_EQ(got->node, node);
    EXPECT_EQ(got->ms, 1767225600123);
    using fields = std::vector<sv>;
    // Each row breaks one rule: the number of fields, the length of the nonce, the address's one
    // spelling, a time with a leading zero, a sign or too many digits, or the case of a word.
    // Every row has at least four fields, which the message's bad[2] relies on.
    for (const fields& bad : {fields{"VNTREL1", "HOP", node, "1767225600123"},
                              fields{"VNTREL1", "HOP", node, "1767225600123", nonce.substr(1)},
                              fields{"VNTREL1", "HOP", node, "1767225600123", nonce, "x"},
                              fields{"VNTREL1", "HOP", "[fd00:0::12]:47620", "1767225600123", nonce},
                              fields{"VNTREL1", "HOP", node, "01767225600123", nonce},
                              fields{"VNTREL1", "HOP", node, "-1", nonce},
                              fields{"VNTREL1", "HOP", node, "99999999999999999999", nonce},
                              fields{"VNTREL1", "HOP", nonce, node},  // the earlier form
                              fields{"VNTREL1", "hop", node, "1767225600123", nonce}})
        EXPECT_FALSE(fleet::parseHopHello(bad)) << bad[2];

    std::string request = fleet::hopRequestText(fleet::hopKind::join, "ABC234", "203.0.113.7");
    // The proof goes in front and covers the request's text, so the parser has to hand that text
    // back unchanged in request for the holder to compute the same proof.
    std::string line = fleet::carrierProof(key, h, to, request) + " " + request;
    auto q = fleet::parseHopRequest(line);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->kind, fleet::hopKind::join);
    EXPECT_EQ(q->what, "ABC234");
    EXPECT_EQ(q->address, "203.0.113.7");
    EXPECT_TRUE(fleet::sameMac(q->proof, fleet::carrierProof(key, h, to, q->request)));
    // A proof made for another ask (another nonce, time or carrier), for
    // another holder, another request or with another key does not pass.
    auto with = [&](auto change) {
        // Works on a copy, so each check below differs from the true ask in one field and h stays
        // good for the next. Flipping the lowest bit of the nonce's first character always gives a
        // different character.
        fleet::hopHelloLine o = h;
        change(o);
        return o;
    };
    EXPECT_FALSE(fleet::sameMac(q->proof, fleet::carrierProof(key, with([](auto& o) { o.nonce[0] ^= 1; }), to, q->request)));
    EXPECT_FALSE(fleet::sameMac(q->proof, fleet::carrierProof(key, with([](auto& o) { o.ms += 1; }), to, q->request)));
    EXPECT_FALSE(fleet::sameMac(q->proof, fleet::carrierProof(key, with([](auto& o) { o.node = "10.0.0.12:47620"; }), to,
                                                              q->request)));
    EXPECT_FALSE(fleet::sameMac(q->proof, fleet::carrierProof(key, h, "10.0.0.13:47620", q->request)));
    EXPECT_FALSE(fleet::sameMac(q->proof, fleet::carrierProof(otherKey, h, to, q->request)));
    // Only the client's address differs, ending in 8 instead of 7: a carrier's proof cannot be
    // moved to another client.
    EXPECT_FALSE(fleet::sameMac(q->proof, fleet::carrierProof(key, h, to, "JOIN ABC234 203.0.113.8")));

    // The holder's answer: its proof over the same ask, never a carrier's.
    std::string ack = fleet::hopAck(fleet::holderProof(key, h, to));
    auto proof = fleet::parseHopAck(ack);
    ASSERT_TRUE(proof);
    EXPECT_TRUE(fleet::sameMac(*proof, fleet::holderProof(key, h, to)));
    EXPECT_FALSE(fleet::sameMac(*proof, fleet::holderProof(otherKey, h, to)));
    EXPECT_FALSE(fleet::sameMac(*proof, fleet::holderProof(key, with([](auto& o) { o.nonce[0] ^= 1; }), to)));
    // The key, the ask and the holder are the same and the request is empty, yet the two proofs
    // must differ. Otherwise one side's proof could be sent back as the other's.
    EXPECT_FALSE(fleet::sameMac(*proof, fleet::carrierProof(key, h, to, "")));
    for (std::string bad : {ack + " ", "HOP " + nonce, std::string("OK"), "hop " + *proof, ack.substr(0, ack.size() - 1)})
        EXPECT_FALSE(fleet::parseHopAck(bad)) << bad;

    // A proof of the right length and digits but signed by nobody. The parser checks form alone,
    // as the ACCEPT line below shows by passing with it, so its caller must still compare the
    // proof with sameMac.
    std::string m(fleet::macHex, 'a');
    for (std::string bad : {std::string("JOIN ABC234 203.0.113.7"), m.substr(1) + " JOIN ABC234 203.0.113.7",
                            m + " JOIN abc234 203.0.113.7", m + " JOIN ABC-234 203.0.113.7",
                            m + " JOIN ABC234 host.example", m + " JOIN ABC234 ::FFFF:1.2.3.4",
                            m + " ACCEPT 99999999999999999999 10.0.0.1", m + " ACCEPT -1 10.0.0.1",
                            m + " HOST ABC234 10.0.0.1", m + " JOIN ABC234  10.0.0.1",
                            m + " JOIN ABC234 10.0.0.1 extra", m + " JOIN ABC234"})
        EXPECT_FALSE(fleet::parseHopRequest(bad)) << bad;
    // The largest unsigned 64-bit number is still accepted, while the twenty nines above overflow
    // and are refused. The IPv6 client address stands without brackets, as no port follows it.
    auto acc = fleet::parseHopRequest(m + " ACCEPT 18446744073709551615 fd00::7");
    ASSERT_TRUE(acc);
    EXPECT_EQ(acc->kind, fleet::hopKind::accept);
    EXPECT_EQ(acc->request, "ACCEPT 18446744073709551615 fd00::7");
}

// The holder takes each ask once, within its window of time, and none
// that an earlier run of it could have taken.
TEST(FleetWire, ReplayGuard) {
    using v = fleet::replayGuard::verdict;
    // The clock below stands 60000 ms after the guard's start. The row for the oldest allowed ask
    // needs now - past to fall after start, so a pastMs of 60000 or more would make that row stale
    // for the other reason.
    constexpr std::int64_t start = 1767225600000, past = fleet::replayGuard::pastMs, ahead = fleet::replayGuard::aheadMs;
    fleet::replayGuard g(start);
    std::int64_t now = start + 60000;
    std::string a = fleet::randomHex(16), b = fleet::randomHex(16);
    // All the steps go through the one guard, so their order matters: a row that expects seen
    // relies on an earlier one having admitted the same nonce.
    struct step {
        std::int64_t ms, now;
        std::string nonce;
        v want;
        const char* what;
    };
    for (const step& s : std::initializer_list<step>{
             {now, now, a, v::fresh, "a new ask"},
             {now, now, a, v::seen, "the same ask again"},
             {now + 5, now + 10, a, v::seen, "its nonce at another time"},
             {now, now, b, v::fresh, "another nonce"},
             {now - past, now, fleet::randomHex(16), v::fresh, "as old as the window allows"},
             {now - past - 1, now, fleet::randomHex(16), v::stale, "older"},
             {now + ahead, now, fleet::randomHex(16), v::fresh, "as far ahead as allowed"},
             {now + ahead + 1, now, fleet::randomHex(16), v::stale, "further ahead"},
             {now, now + past, a, v::seen, "kept while its time is in the window"},
             {now, now + past + 1, a, v::stale, "its time out of the window: refused by it alone"},
             {start, start + 5, fleet::randomHex(16), v::stale, "made before this run started"},
             {start + 1, start + 5, fleet::randomHex(16), v::fresh, "made after it: a relay takes hops at once"},
         }) {
        // admit both judges and records: the same arguments that give fresh once give seen the
        // next time. The nonce alone marks a repeat, so a changed time does not help, and once an
        // ask's time leaves the window the answer is stale whether or not its nonce is remembered.
        EXPECT_EQ(g.admit(s.ms, s.nonce, s.now), s.want) << s.what;
    }
    // Asks whose time has passed are forgotten.
    g.admit(now + 2 * past, fleet::randomHex(16), now + 2 * past);
    // The one left is the nonce just admitted. No clean-up call is made, so the guard sheds old
    // nonces by itself and does not grow for as long as it runs.
    EXPECT_EQ(g.kept(), 1u);
}

TEST(FleetWire, Records) {
    auto c = fleet::parseClaim(fleet::claimValue("10.0.0.11:47620", "0123456789abcdef"));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->node, "10.0.0.11:47620");
    // A claim is a node address, a space and 16 hex digits. The rows drop the second part, shorten
    // it, put a g among the digits, or give an address that nodeAddress would refuse.
    for (sv bad : {"10.0.0.11:47620", "relay:47620 0123456789abcdef", "10.0.0.11:47620 0123", "", " x",
                   "10.0.0.11:47620 0123456789abcdeg", "10.0.0.011:47620 0123456789abcdef"})
        EXPECT_FALSE(fleet::parseClaim(bad)) << bad;

    std::string node = "10.0.0.11:47620";
    // Unlike a claim, this record is made with the key and bound to the node's address, so reading
    // it takes both again.
    std::string v = fleet::nodeValue(key, node, {7, 1999});
    auto r = fleet::parseNodeValue(key, node, v);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->index, 7);
    EXPECT_EQ(r->rooms, 1999);
    EXPECT_FALSE(fleet::parseNodeValue(otherKey, node, v));
    EXPECT_FALSE(fleet::parseNodeValue(key, "10.0.0.12:47620", v));  // another relay's record under this name
    std::string tampered = v;
    tampered[0] = '8';
    EXPECT_FALSE(fleet::parseNodeValue(key, node, tampered));
    // Signed with the right key for the right node, so the proof holds and the index of 256 is
    // what gets it refused. A good signature does not excuse a value out of range.
    EXPECT_FALSE(fleet::parseNodeValue(key, node, fleet::nodeValue(key, node, {256, 1})));
    EXPECT_FALSE(fleet::parseNodeValue(key, node, ""));
}

TEST(FleetWire, Lists) {
    std::string node = "10.0.0.11:47620";
    // Each row carries its code twice, as a field and inside the game line, and the line keeps its
    // own line feed. The second title is not ASCII and has to come back byte for byte.
    std::vector<fleet::listRow> rows{{1700000000000, "ABC234", "GAME ABC234|Co-op game||1|4|0|||EU\n"},
                                     {1700000000001, "XYZ789", "GAME XYZ789|Ünïcode|h|3|8|2|m|DLO|\n"}};
    std::string v = fleet::listValue(key, node, rows);
    auto got = fleet::parseListValue(key, node, v);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[1].openedMs, 1700000000001);
    EXPECT_EQ((*got)[1].code, "XYZ789");
    EXPECT_EQ((*got)[1].line, rows[1].line);
    // An empty list is a real answer, an optional holding no rows, and differs from the empty
    // optional of a refused record.
    auto none = fleet::parseListValue(key, node, fleet::listValue(key, node, {}));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_FALSE(fleet::parseListValue(otherKey, node, v));
    EXPECT_FALSE(fleet::parseListValue(key, "10.0.0.12:47620", v));
    // Rows that LIST would not send are refused even when signed.
    for (std::string bad : {"GAME ABC234|a|b|1|4|0|||EU|x\n", "GAME abc234|a|b|1|4|0|||\n", "GAME ABC234|a\tb||1|4|0|||\n",
                            "END\n", "GAME ABC234|a||1|4|0|||"}) {
        // The proof is correct each time, so the line itself must cause the refusal: a field too
        // many, a code in small letters, a tab, a line that is no game, or a missing line feed.
        std::vector<fleet::listRow> one{{1, "ABC234", bad}};
        EXPECT_FALSE(fleet::parseListValue(key, node, fleet::listValue(key, node, one))) << bad;
    }
    EXPECT_EQ(fleet::gameLineCode("GAME ABC234|Co-op game||1|4|0|||EU\n"), "ABC234");
}

// Reads one whole reply from a fresh reader. It uses EXPECT because ASSERT cannot be used in a
// function that returns a value; on failure it returns an empty reply, so the caller's checks fail
// without reading through nothing.
fleet::reply one(const std::string& bytes) {
    fleet::replyReader r;
    EXPECT_TRUE(r.feed(bytes.data(), bytes.size()));
    auto got = r.next();
    EXPECT_TRUE(got);
    return got ? *got : fleet::reply{};
}

TEST(DirectoryReplies, Types) {
    using t = fleet::reply::type;
    EXPECT_EQ(one("+OK\r\n").t, t::status);
    EXPECT_EQ(one("-ERR no\r\n").str, "ERR no");
    EXPECT_EQ(one(":-42\r\n").integer, -42);
    EXPECT_EQ(one("$-1\r\n").t, t::nil);
    // The length rules, not the line end: the five bytes are a, CR, LF, b and c, so a line break
    // inside the data does not cut the string.
    EXPECT_EQ(one("$5\r\na\r\nbc\r\n").str, "a\r\nbc");
    // Three elements of different kinds: the string x, an array of the integer 1 and a nil, and an
    // array of nothing. The sizes are asserted before indexing, as a short array would be read
    // past its end.
    auto a = one("*3\r\n$1\r\nx\r\n*2\r\n:1\r\n$-1\r\n*0\r\n");
    ASSERT_EQ(a.t, t::array);
    ASSERT_EQ(a.elements.size(), 3u);
    EXPECT_EQ(a.elements[0].str, "x");
    ASSERT_EQ(a.elements[1].elements.size(), 2u);
    EXPECT_EQ(a.elements[1].elements[0].integer, 1);
    EXPECT_EQ(a.elements[1].elements[1].t, t::nil);
    EXPECT_TRUE(a.elements[2].elements.empty());
}

TEST(DirectoryReplies, PiecesAndGarbage) {
    // A reply that comes a byte at a time is whole once its last byte is in.
    fleet::replyReader r;
    // Two replies back to back: an array of abc and 7, then a status. The array counts as one, so
    // the total is 2 and not 4.
    std::string bytes = "*2\r\n$3\r\nabc\r\n:7\r\n+OK\r\n";
    int whole = 0;
    for (char c : bytes) {
        ASSERT_TRUE(r.feed(&c, 1));
        while (r.next()) ++whole;
    }
    EXPECT_EQ(whole, 2);
    // While bytes are missing, next gives nothing, just as it does after garbage; broken is what
    // tells waiting from failure.
    EXPECT_FALSE(r.broken());
    // Not the protocol, or an array larger than any the relay asks for:
    // the stream is broken and stays so.
    for (std::string bad : {"hello\r\n", "*99999999\r\n", "*2147483648\r\n", ":12x\r\n", "$-5\r\n"}) {
        // A new reader for each row, since a broken one does not recover: the last check feeds it
        // a perfectly good reply and it is still refused. A caller has to start over with a new
        // reader.
        fleet::replyReader g;
        g.feed(bad.data(), bad.size());
        EXPECT_FALSE(g.next()) << bad;
        EXPECT_TRUE(g.broken()) << bad;
        EXPECT_FALSE(g.feed("+OK\r\n", 5));
    }
}

TEST(DirectoryReplies, Formatter) {
    // A command is an array of bulk strings: the reader reads it back.
    std::vector<std::string> args{"SET", "vantorel:code:ABC234", std::string("a\0b\r\n", 5), "NX"};
    auto back = one(fleet::formatCommand(args));
    ASSERT_EQ(back.elements.size(), args.size());
    for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(back.elements[i].str, args[i]);
}

// Builds the 12 signature bytes, the command, the family, a two-byte length with the high byte
// first, then the body. A body of 600 bytes has the length 0x02 0x58. The length always matches
// the body, so the "cut short" case has too few address bytes, not a false length.
std::vector<unsigned char> header(unsigned char cmd, unsigned char fam, std::vector<unsigned char> body) {
    std::vector<unsigned char> h{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A, cmd, fam};
    h.push_back(static_cast<unsigned char>(body.size() >> 8));
    h.push_back(static_cast<unsigned char>(body.size()));
    h.insert(h.end(), body.begin(), body.end());
    return h;
}

TEST(ProxyHeader, Cases) {
    std::vector<unsigned char> v4{203, 0, 113, 7, 10, 0, 0, 1, 0x12, 0x34, 0xBA, 0x04};
    // Room for two 16-byte addresses and two 2-byte ports. The client's address comes first, so
    // only the first 16 bytes are filled in.
    std::vector<unsigned char> v6(36, 0);
    v6[0] = 0x20, v6[1] = 0x01, v6[2] = 0x0d, v6[3] = 0xb8, v6[15] = 9;
    std::vector<unsigned char> mapped(36, 0);
    mapped[10] = mapped[11] = 0xFF, mapped[12] = 198, mapped[13] = 51, mapped[14] = 100, mapped[15] = 1;
    auto withTLV = v4;
    // Extra data may follow the addresses within the stated length; it must not change the address
    // that is read.
    withTLV.insert(withTLV.end(), {0x04, 0x00, 0x01, 0x00});
    struct {
        std::vector<unsigned char> h;
        // Three outcomes: an address is the client's, an empty string is a valid header that names
        // no client, and nullopt is a header to refuse. Treating the last two alike would turn
        // away the proxy's own checks.
        std::optional<std::string> want;
    } cases[] = {
        {header(0x21, 0x11, v4), "203.0.113.7"},
        {header(0x21, 0x11, withTLV), "203.0.113.7"},
        {header(0x21, 0x21, v6), "2001:db8::9"},
        {header(0x21, 0x21, mapped), "198.51.100.1"},
        {header(0x20, 0x00, {}), ""},                  // the proxy's own check
        {header(0x21, 0x31, {1, 2, 3}), ""},           // a Unix socket: the proxy's own
        {header(0x21, 0x11, {203, 0, 113, 7}), std::nullopt},  // cut short
        {header(0x22, 0x11, v4), std::nullopt},
        {header(0x11, 0x11, v4), std::nullopt},        // version 1 in the high nibble
        {header(0x21, 0x11, std::vector<unsigned char>(600, 0)), std::nullopt},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto& c = cases[i];
        EXPECT_EQ(app::proxyClient(c.h), c.want) << "case " << i;
    }
    auto text = header(0x21, 0x11, v4);
    text[0] = 'P';  // "PROXY TCP4 ..." is version 1's text form
    // The span has a fixed size, so proxyRest sees just the first proxyFixed bytes and must refuse
    // a wrong signature from them alone, before any of the body is considered.
    EXPECT_FALSE(app::proxyRest(std::span<const unsigned char, app::proxyFixed>(text.data(), app::proxyFixed)));
}
}  // namespace
