// The metrics text: one HELP and TYPE per family, then its samples. Every
// label value comes from a closed set, so the series are fixed at build
// time and a family with a label shows all of its values, zeros included.
#include "panel/metrics.hpp"

#include <charconv>
#include <initializer_list>
#include <utility>

namespace panel {
namespace {
using stats::totals;

// Label values in the order of each enum.
constexpr std::string_view directionNames[] = {"to_host", "to_player"};
// Position is meaning here: counter casts an array index to the enum, so entry 0 has to name the
// enumerator with value 0, and so on. Two names swapped in this table would still compile and
// would put each count under the other's label.
constexpr std::string_view firstLineNames[] = {"host",    "join",   "accept",    "list",
                                               "invalid", "closed", "timed_out", "hop"};
constexpr std::string_view joinNames[] = {"ok",      "no_room",     "full", "host_unreachable",
                                          "timeout", "room_closed", "busy"};
constexpr std::string_view hostRefusalNames[] = {"room_limit", "no_free_code", "host_limit"};
constexpr std::string_view roomEndNames[] = {"host_left",        "silence", "line_too_long",
                                             "keepalive_failed", "panel",   "code_taken"};
constexpr std::string_view connRefusalNames[] = {"host_limit", "accept_error"};
constexpr std::string_view listNames[] = {"answered", "refused"};
constexpr std::string_view regionNames[] = {"skipped", "cached", "found", "not_found", "failed"};
constexpr std::string_view signInNames[] = {"ok", "wrong_password", "locked_out", "other_site"};
constexpr std::string_view scrapeRefusalNames[] = {"wrong_token", "locked_out", "too_many"};
// Follows reachState of metrics.hpp, not a stats enum: position 2, carrier_nat, belongs to
// carrierNat. metricsText compares these positions with the state's numeric value, so a new state
// needs its name added at the same position.
constexpr std::string_view reachNames[] = {"checking", "skipped", "carrier_nat", "forwarded", "not_forwarded"};

// N is deduced from the array itself, while E has to be named by the caller. The array arrives by
// reference because a pointer would lose its length.
template <class E, std::size_t N>
constexpr bool covers(const std::string_view (&)[N]) {
    return N == stats::cell::size<E>;
}
// Stops the build when a stats enum and its table differ in length, since counter takes its number
// of samples from the table. Only the lengths are compared; the order of the names has to be kept
// by hand.
static_assert(covers<stats::direction>(directionNames) && covers<stats::firstLine>(firstLineNames) &&
              covers<stats::joinResult>(joinNames) && covers<stats::hostRefusal>(hostRefusalNames) &&
              covers<stats::roomEnd>(roomEndNames) && covers<stats::connRefusal>(connRefusalNames) &&
              covers<stats::listResult>(listNames) && covers<stats::regionResult>(regionNames) &&
              covers<stats::signIn>(signInNames) && covers<stats::scrapeRefusal>(scrapeRefusalNames));

using label = std::pair<std::string_view, std::string_view>;

// A time in whole microseconds, written in seconds: 2500000 as 2.5. Exact,
// and without floating point, whose shortest form would pull the C math
// library into the program.
struct seconds {
    // May be negative; putSeconds then writes a minus sign first.
    std::int64_t us;
};

// Writes s as decimal seconds at p, which has room for 32 characters;
// returns the end.
char* putSeconds(char* p, seconds s) {
    // The local copy is used up below: first it loses its sign, then it is split into whole
    // seconds and the rest.
    std::int64_t us = s.us;
    // The sign goes out first so that the division and remainder below work on a positive number.
    // In C++ the remainder of a negative number is negative, and '0' plus a negative digit would
    // not be a digit. So -2500000 is written as - and then as 2500000 would be, giving -2.5.
    if (us < 0) {
        *p++ = '-';
        us = -us;
    }
    // The result's error code needs no check: 64 bits of microseconds hold at most 13 digits of
    // whole seconds, well within the 20 characters offered. With a sign, a point and six decimals
    // the longest text has 21 characters, inside the 32 the caller provides.
    p = std::to_chars(p, p + 20, us / 1'000'000).ptr;
    // Whole seconds get neither point nor decimals: 3000000 is written as 3.
    if (std::int64_t frac = us % 1'000'000) {
        char digits[6];
        // Filled from the right, so the zeros after the point are kept. For 2050000 the rest is
        // 50000, the digits become 050000, and the trimming below leaves 05, which makes 2.05.
        for (int i = 5; i >= 0; --i, frac /= 10) digits[i] = static_cast<char>('0' + frac % 10);
        // Counts the decimals left once trailing zeros are cut. The loop needs no lower bound:
        // frac was not zero, so at least one of the six digits stops it.
        int n = 6;
        while (digits[n - 1] == '0') --n;
        *p++ = '.';
        for (int i = 0; i < n; ++i) *p++ = digits[i];
    }
    // No terminating zero is written; callers take the length from the distance between this end
    // and their buffer's start.
    return p;
}

// Appends metrics text to a string the caller owns, which has to outlive the writer. A family's
// heading has to come right before its samples: single and counter write both, while sample and
// histogram write samples only and rely on a call to family before them. Values pass through one
// of the two number overloads, which print integers as they are and times in seconds.
class writer {
public:
    explicit writer(std::string& out) : out_(out) {}

    // The texts go out as given, without escaping, so a line feed in the help would break the
    // comment line in two. The name has to be the one its samples use; for a histogram it is the
    // name without _bucket, _sum or _count.
    void family(std::string_view name, std::string_view type, std::string_view help) {
        out_ += "# HELP ";
        out_ += name;
        out_ += ' ';
        out_ += help;
        out_ += "\n# TYPE ";
        out_ += name;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
    }

    // A family of one sample without labels.
    template <class V>
    void single(std::string_view name, std::string_view type, std::string_view help, V v) {
        family(name, type, help);
        // The empty list makes sample leave out the braces, so the line is just the name, a space
        // and the value.
        sample(name, {}, v);
    }

    // Writes one line, such as name{a="x",b="y"} 5. The type V picks the number overload: an
    // integer is printed as it is, a seconds value is converted from microseconds. Passing raw
    // microseconds as an integer would compile and show a figure a million times too large.
    template <class V>
    void sample(std::string_view name, std::initializer_list<label> labels, V v) {
        out_ += name;
        if (labels.size() > 0) {
            // The separator starts as the opening brace and turns into a comma after the first
            // label, so the loop needs no special case for its first round.
            char sep = '{';
            for (auto& [k, value] : labels) {
                out_ += sep;
                out_ += k;
                out_ += "=\"";
                escaped(value);
                out_ += '"';
                sep = ',';
            }
            out_ += '}';
        }
        out_ += ' ';
        number(v);
        out_ += '\n';
    }

    // A counter with one label whose values follow the enum E, counted in
    // t, every value shown.
    template <class E, std::size_t N>
    void counter(std::string_view name, std::string_view help, std::string_view key,
                 const std::string_view (&values)[N], const totals& t) {
        // The number of samples comes from the name table, and each index is cast to E to look up
        // its count. The static_assert near the top keeps that range equal to the enum's size for
        // the tables it lists.
        family(name, "counter", help);
        for (std::size_t i = 0; i < N; ++i) sample(name, {{key, values[i]}}, t.of(static_cast<E>(i)));
    }

    // A histogram from its cells: one per bucket (not cumulative) and the
    // sum, all in microseconds; written in seconds.
    template <std::size_t N>
    void histogram(std::string_view name, const std::array<std::int64_t, N>& bounds, const totals& t,
                   std::size_t first) {
        // The buckets share this one name, built once before the loop; the heading above them
        // carries the name without the suffix.
        std::string bucket(name);
        bucket += "_bucket";
        // The cells count each bucket alone, but the format wants every bucket to include the
        // smaller ones, so a running sum is written. Cells of 3, 2 and 1 come out as 3, 5 and 6.
        std::int64_t seen = 0;
        // One buffer serves every bound. The view of it passed to sample stays valid long enough
        // because sample copies the characters into the output before the next round overwrites
        // them.
        char le[32];
        for (std::size_t b = 0; b < N; ++b) {
            seen += t.cells[first + b];
            // Bounds are in microseconds like the cells, so a bound of 2500000 becomes the label
            // le="2.5".
            char* end = putSeconds(le, seconds{bounds[b]});
            sample(bucket, {{"le", std::string_view(le, static_cast<std::size_t>(end - le))}}, seen);
        }
        // The cells lie in a row from first: N buckets, then one for what is above the last bound,
        // then the sum. With N = 3 and first = 10 these are cells 10 to 12, 13 and 14. The bounds
        // and the offset passed in therefore have to belong to the same histogram, or another
        // one's cells are read.
        seen += t.cells[first + N];
        sample(bucket, {{"le", "+Inf"}}, seen);
        // The seconds wrapper selects the overload that converts, so the sum is in the same unit
        // as the bounds.
        sample(std::string(name) + "_sum", {}, seconds{t.cells[first + N + 1]});
        // The format requires the count to equal the +Inf bucket; writing the same variable twice
        // guarantees it.
        sample(std::string(name) + "_count", {}, seen);
    }

private:
    void number(std::int64_t v) {
        // The longest 64-bit integer takes 20 characters with its sign, so the conversion cannot
        // run out of room.
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
    }
    void number(seconds s) {
        // 32 is the room putSeconds asks for; it checks no limit itself.
        char buf[32];
        out_.append(buf, static_cast<std::size_t>(putSeconds(buf, s) - buf));
    }
    // Backslash, double quote and line feed are escaped in label values.
    void escaped(std::string_view v) {
        // Works byte by byte, which leaves UTF-8 text intact: the bytes of its multi-byte
        // characters are all above 0x7F and match none of the three escaped here.
        for (char c : v) {
            if (c == '\\') out_ += "\\\\";
            else if (c == '"') out_ += "\\\"";
            else if (c == '\n') out_ += "\\n";
            else out_ += c;
        }
    }

    std::string& out_;
};

// What the system does not tell is left out.
void processFamilies(writer& w, const proc::figures& p) {
    // A negative figure stands for one that is not known. Zero is a real reading and is written,
    // so the test is for at least zero and not for a value above it. Leaving the whole family out
    // keeps a missing figure from looking like a measured -1.
    if (p.cpuMicros >= 0)
        w.single("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
                 seconds{p.cpuMicros});
    // Passed as a plain integer, since bytes need no conversion; the two times in this function
    // are wrapped in seconds instead.
    if (p.residentBytes >= 0)
        w.single("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", p.residentBytes);
    if (p.openFds >= 0) w.single("process_open_fds", "gauge", "Number of open file descriptors.", p.openFds);
    if (p.maxFds >= 0) w.single("process_max_fds", "gauge", "Maximum number of open file descriptors.", p.maxFds);
    if (p.startMicros >= 0)
        w.single("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
                 seconds{p.startMicros});
}

// Mixes two kinds of figures: the rooms open now and the limit, which are gauges and can fall, and
// counts of rooms opened, ended or refused, which are counters. The first family is built by hand
// because it has two labels, and counter handles only one.
void roomFamilies(writer& w, const metricsData& d) {
    const auto& t = d.counts;
    w.family("vantorel_relay_rooms_open", "gauge",
             "Games open, by whether they are listed publicly and by the region of their host (none: not found yet, "
             "not found, or not listed).");
    // Unlisted games are one number without a split by region, so they get a single sample whose
    // region is none.
    w.sample("vantorel_relay_rooms_open", {{"listed", "false"}, {"region", "none"}}, d.rooms.unlisted);
    // The tally of listed games runs parallel to regionCodes, with one more slot at the end for
    // games without a region. The loop writes the named regions, and the sample after it takes
    // that last slot, whose index is the size of regionCodes.
    for (std::size_t i = 0; i < region::regionCodes.size(); ++i)
        w.sample("vantorel_relay_rooms_open", {{"listed", "true"}, {"region", region::regionCodes[i]}},
                 d.rooms.listed[i]);
    w.sample("vantorel_relay_rooms_open", {{"listed", "true"}, {"region", "none"}},
             d.rooms.listed[region::regionCodes.size()]);
    w.single("vantorel_relay_rooms_limit", "gauge", "Games that may be open at once; a further HOST gets BUSY.",
             d.roomsLimit);
    w.single("vantorel_relay_rooms_opened_total", "counter", "Games opened.", d.roomsOpened);
    // The enum has to be spelled out in the call because no argument has its type; the number of
    // values is deduced from the name table. Naming an enum that does not belong to the table
    // would read other counts under these labels.
    w.counter<stats::roomEnd>(
        "vantorel_relay_rooms_closed_total",
        "Games ended, by cause: the host closed its connection or it failed, no line for 120 seconds, a line "
        "too long, a keep-alive that could not be written, Close on the panel, or its code taken by another relay "
        "of the fleet.",
        "reason", roomEndNames, t);
    w.counter<stats::hostRefusal>("vantorel_relay_hosts_refused_total",
                                  "HOST lines that opened no game: BUSY at the room limit, or no free code found.",
                                  "reason", hostRefusalNames, t);
}

// Follows a player from the JOIN line through the wait and the stay to the bytes moved. The
// counts, waits, stays and bytes come from the same totals; only the number of players now
// connected is a figure of its own, gathered by the caller.
void joinFamilies(writer& w, const metricsData& d) {
    const auto& t = d.counts;
    w.counter<stats::joinResult>(
        "vantorel_relay_joins_total",
        "JOIN lines by their answer: ok (OK), no_room (NOROOM: no such game), full (FULL), host_unreachable "
        "(NOROOM: the host could not be asked), timeout (TIMEOUT: the host's app did not connect within 15 "
        "seconds), room_closed (TIMEOUT: the game ended while the player waited), busy (BUSY).",
        "result", joinNames, t);
    // histogram writes no heading, so it is written here first. In the call after it, the bounds
    // and the cell offset are a pair: the length of the bounds decides how many cells are read
    // from that offset.
    w.family("vantorel_relay_join_wait_seconds", "histogram", "Time from a JOIN to its OK.");
    w.histogram("vantorel_relay_join_wait_seconds", stats::joinWaitBounds, t, stats::cell::joinWait);
    w.single("vantorel_relay_players", "gauge", "Players now connected through the relay, hosts not counted.",
             d.players);
    w.family("vantorel_relay_player_stay_seconds", "histogram", "How long a player stayed, from its OK to its end.");
    w.histogram("vantorel_relay_player_stay_seconds", stats::stayBounds, t, stats::cell::stay);
    // Written by hand and not through counter, because counter reads its values with of, while the
    // bytes of a direction come from relayed.
    w.family("vantorel_relay_relayed_bytes_total", "counter",
             "Bytes relayed, by direction: to_host carries the players' bytes to their host.");
    // The index doubles as the direction, so directionNames has to keep the enum's order, or the
    // bytes to hosts and to players would trade places.
    for (std::size_t i = 0; i < std::size(directionNames); ++i)
        w.sample("vantorel_relay_relayed_bytes_total", {{"direction", directionNames[i]}},
                 t.relayed(static_cast<stats::direction>(i)));
    // These bytes are also part of the family above, so adding the two families together would
    // count them twice.
    w.family("vantorel_relay_spliced_bytes_total", "counter",
             "The part of the relayed bytes moved socket to socket through a kernel pipe (bulk), by direction.");
    for (std::size_t i = 0; i < std::size(directionNames); ++i)
        w.sample("vantorel_relay_spliced_bytes_total", {{"direction", directionNames[i]}},
                 t.spliced(static_cast<stats::direction>(i)));
}
}  // namespace

// Builds the whole reply in one string from the figures the caller gathered, and changes none of
// them. Each family is written in one go, heading and then samples, because the format wants a
// family's lines together and its heading only once. Two parts depend on the data: sign-ins appear
// in server mode only, and reachability only when a state is set.
std::string metricsText(const metricsData& d) {
    std::string out;
    // A starting size that spares the string repeated growth; a longer text still fits, since the
    // string grows as needed.
    out.reserve(16384);
    writer w(out);
    const auto& t = d.counts;
    w.family("vantorel_relay_build_info", "gauge", "The relay's version, pipe poller and mode; always 1.");
    // The facts are in the labels, and the value is a constant 1. That is the usual form for text
    // in this format, whose sample values can only be numbers.
    w.sample("vantorel_relay_build_info",
             {{"version", d.version}, {"poller", d.poller}, {"mode", d.serverMode ? "server" : "desktop"}},
             std::int64_t{1});
    processFamilies(w, d.process);

    w.single("vantorel_relay_connections_open", "gauge",
             "Relay connections open: those counted against their host's limit, and the host's side of each "
             "running pipe.",
             d.connectionsOpen);
    w.counter<stats::connRefusal>(
        "vantorel_relay_connections_refused_total",
        "Relay connections closed at once because their host had 24 open, and accepts that failed.", "reason",
        connRefusalNames, t);
    w.counter<stats::firstLine>(
        "vantorel_relay_first_lines_total",
        "Relay connections by their first line: its command, invalid (no command, or too long), closed (the "
        "peer ended first), timed_out (no line within 10 seconds) or hop (for the fleet: another relay's hop).",
        "command", firstLineNames, t);

    roomFamilies(w, d);
    joinFamilies(w, d);

    w.counter<stats::listResult>("vantorel_relay_list_requests_total",
                                 "LIST requests: answered, or refused with BUSY past 30 a minute from one address.",
                                 "result", listNames, t);
    w.counter<stats::regionResult>(
        "vantorel_relay_region_lookups_total",
        "Region lookups of listed games' hosts: skipped (no public IPv4 address), cached, found or not_found "
        "(the service answered), failed (no answer, or not 200).",
        "result", regionNames, t);
    // In desktop mode the family is left out altogether, heading included, so no zeros suggest a
    // sign-in that does not exist there.
    if (d.serverMode) {
        w.counter<stats::signIn>(
            "vantorel_relay_panel_sign_ins_total",
            "Panel sign-ins: ok, wrong_password, or locked_out (too many wrong tries from the address).", "result",
            signInNames, t);
    }
    w.counter<stats::scrapeRefusal>(
        "vantorel_relay_scrapes_refused_total",
        "Requests for these metrics refused: a wrong or missing token, an address locked out by wrong "
        "tries, or more scrapes a second than served.",
        "reason", scrapeRefusalNames, t);
    // An empty state writes no family at all, which differs from a relay whose check is still
    // running: that one has the state checking, shown as 1.
    if (d.reach) {
        w.family("vantorel_relay_reachability", "gauge",
                 "Whether phones can reach the relay, as the panel shows it: 1 for the current state.");
        // Writes a sample for each state, with 1 where the index equals the current state and 0
        // elsewhere. For carrierNat, which is 2, the third sample, carrier_nat, is 1 and the other
        // four are 0. The comparison gives a bool, turned into an integer so that it prints as a
        // number.
        for (std::size_t i = 0; i < std::size(reachNames); ++i)
            w.sample("vantorel_relay_reachability", {{"state", reachNames[i]}},
                     std::int64_t{static_cast<std::size_t>(*d.reach) == i});
    }
    return out;
}
}  // namespace panel
