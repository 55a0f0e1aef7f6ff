// This relay in the directory: its index, its record and published list,
// the claims of its rooms' codes, and what it fetches of the other relays.
// Every directory round trip runs on the process-wide context, never under
// a lock; the tables here are locked only to copy or change an entry.
#include "fleet/node.hpp"

#include "common/log.hpp"
#include "common/task.hpp"
#include "relay/relay.hpp"

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <functional>

namespace fleet {
namespace asio = io::asio;
using logs::logf;

namespace {
// Takes KEYS[1] for ARGV[1] when it is free or already ARGV[1]'s.
constexpr std::string_view takeScript =
    "local v = redis.call('GET', KEYS[1]) "
    "if v == false or v == ARGV[1] then redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[2]) return 1 end "
    "return 0";
// Keeps each code KEYS[i] for its claim ARGV[i]; answers the positions of
// the codes that another claim holds.
constexpr std::string_view claimsScript =
    "local ttl = ARGV[#ARGV] local taken = {} "
    "for i, k in ipairs(KEYS) do local v = redis.call('GET', k) "
    "if v == false or v == ARGV[i] then redis.call('SET', k, ARGV[i], 'EX', ttl) else taken[#taken + 1] = i end end "
    "return taken";
// Removes KEYS[1] only while it is still ARGV[1]'s claim.
constexpr std::string_view releaseScript =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end return 0";

std::string secs(std::chrono::seconds s) { return std::to_string(s.count()); }

// One command whose answer nobody waits for.
awaitable<void> send(directoryLink& link, std::vector<std::string> cmd) { co_await link.call(std::move(cmd)); }

// Whole minutes of the wall clock, so "once a minute" goes by calendar minute: a key taken at
// 12:00:59 is due again at 12:01:00.
std::int64_t minuteNow() {
    using namespace std::chrono;
    return duration_cast<minutes>(system_clock::now().time_since_epoch()).count();
}
}  // namespace

// True for the first call with a key in a given minute, false for its repeats in that minute.
bool onceAMinute::due(const std::string& key) {
    std::int64_t now = minuteNow();
    std::lock_guard lock(mu_);
    // Entries of earlier minutes would be due again anyway, so dropping them changes no answer.
    // Those of this minute stay, even if the table is then still over 4096.
    if (last_.size() > 4096) std::erase_if(last_, [now](auto& e) { return e.second != now; });
    auto [it, fresh] = last_.try_emplace(key, now);
    if (!fresh && it->second == now) return false;
    it->second = now;
    return true;
}

namespace {
node* running = nullptr;  // set once by start
}  // namespace

// Null until start has run.
node* current() { return running; }

void start(settings s) {
    static node* n = new node(std::move(s));  // lives as long as the process
    relay::fleetDirectory = running = n;
    // The argument is evaluated first, so whatever resumeCarried brings into the node is there
    // before the link starts and keep first looks for an index. When it returns true the start-up
    // log line is left out.
    n->start(!resumeCarried(*n));
}

// A copy of code and token pairs, so the caller can go through them without the lock.
std::vector<std::pair<std::string, std::string>> node::claims() {
    std::lock_guard lock(mu_);
    return {claims_.begin(), claims_.end()};
}

// Must come before keep runs: takeIndex tries the index set here first, and renewClaims renews a
// code only under the very token it was claimed with.
void node::bring(int index, std::vector<std::pair<std::string, std::string>> claims) {
    index_ = index;
    std::lock_guard lock(mu_);
    claims_.insert(claims.begin(), claims.end());
}

// Both parts are read under one lock, so the start time and the list belong to the same state of
// the guard.
std::pair<std::int64_t, std::vector<replayGuard::taken>> node::takenAsks() {
    std::lock_guard lock(replayMu_);
    return {replay_.startedMs(), replay_.takenAsks()};
}

// Replaces the guard whole; it is built before the lock is taken, so the lock covers only the
// move.
void node::bringAsks(std::int64_t startedMs, const std::vector<replayGuard::taken>& asks) {
    replayGuard g(startedMs, asks);
    std::lock_guard lock(replayMu_);
    replay_ = std::move(g);
}

// Wall time, because hop proofs carry it from one machine to another; a steady clock's readings
// mean nothing outside its own machine.
std::int64_t wallMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

node::node(settings s)
    : s_(std::move(s)),
      link_(io::context(), s_.where, [this](bool up, const std::string& why) { linkChanged(up, why); }),
      replay_(wallMillis()) {
    // Until the first fetch the fleet is this relay alone, with no index (-1). This keeps snap_
    // non-null, so its readers need no check.
    auto self = std::make_shared<fleetSnapshot>();
    self->members.push_back(member{s_.node, nodeIP(s_.node), -1, 0});
    self->ips.insert(nodeIP(s_.node));
    snap_ = std::move(self);
}

void node::start(bool loud) {
    if (loud) logf("Fleet: this relay is %s, with the directory at %s", s_.node, s_.whereText);
    link_.start();
    asio::co_spawn(io::context(), keep(), io::taskEnd{"the fleet's keep-alive"});
}

// A new connection also clears registered_, which makes keep register everything again. reachable_
// is not set here, since claims must be renewed before new ones are taken.
void node::linkChanged(bool up, const std::string& why) {
    registered_ = false;
    if (up) return;  // registered again by keep, and reachable once that is done
    reachable_ = false;
    // One warning for each outage: saidLost_ stays set until keep has registered again, however
    // often the link fails in between.
    if (saidLost_) return;
    saidLost_ = true;
    logs::warnf("Lost the fleet directory at %s (%s): new games get BUSY until it is back", s_.whereText, why);
}

// The one loop that keeps this relay alive in the directory. It registers when the link is up and
// that is still to be done; while registered it publishes and fetches at each turn, and renews
// index and claims at every few.
awaitable<void> node::keep() {
    int tick = 0;
    for (;;) {
        bool now = false;
        if (link_.up() && !registered_) now = co_await registerAll();
        if (now) {
            registered_ = true;
            reachable_ = true;
            // registerAll has just renewed everything, so the count to the next renewal starts
            // over.
            tick = 0;
            if (saidLost_) {
                saidLost_ = false;
                std::size_t n;
                {
                    std::lock_guard lock(mu_);
                    n = claims_.size();
                }
                logf("The fleet directory at %s is back; games of this relay registered again: %d", s_.whereText, n);
            }
        }
        if (registered_) {
            // The quotient is the number of turns between renewals: were it 6, turns 6, 12 and 18
            // would renew.
            if (++tick % (renewEvery / tickEvery) == 0) {
                bool kept = co_await takeIndex();
                if (kept) kept = co_await renewClaims();
                // A lost index or an unanswered renewal stops new claims; a later turn goes
                // through registerAll again.
                if (!kept) registered_ = reachable_ = false;
            }
            co_await publish();
            co_await fetch();
        }
        co_await io::pause(tickEvery);
    }
}

// The index comes first because publish writes it into the record. A failed renewal leaves the
// relay unregistered, while a failed fetch only leaves the old snapshot in place.
awaitable<bool> node::registerAll() {
    bool got = co_await takeIndex();
    if (!got) co_return false;
    co_await publish();
    bool ok = co_await renewClaims();
    if (ok) co_await fetch();
    co_return ok;
}

// Takes an index or renews the one held, as the script also accepts a slot that is already this
// relay's and sets its expiry anew. The search starts at the index held, or at a hash of the name,
// and wraps round: after slot maxNodes - 1 comes slot 0.
awaitable<bool> node::takeIndex() {
    int had = index_.load();
    int first = had >= 0 ? had : static_cast<int>(std::hash<std::string>{}(s_.node) % maxNodes);
    for (int i = 0; i < maxNodes; ++i) {
        int n = (first + i) % maxNodes;
        std::vector<std::string> cmd{"EVAL", std::string(takeScript), "1", slotKey(n), s_.node, secs(codeTTL)};
        auto r = co_await link_.call(std::move(cmd));
        // No answer ends the search, unlike a 0, which means the slot is another relay's and the
        // next one is tried.
        if (!r) co_return false;
        if (r->t == reply::type::integer && r->integer == 1) {
            index_ = n;
            co_return true;
        }
        if (r->t != reply::type::integer) {
            badValue("an answer to the index script that is no number");
            co_return false;
        }
    }
    if (bad_.due("full"))
        logs::warnf("The fleet directory has no free relay index: a fleet has %d relays at most", maxNodes);
    co_return false;
}

// Works on a copy of the claims, since the lock can't be held over a round trip; the table may
// change meanwhile, which the end of each batch makes good. False means the directory gave no
// usable answer.
awaitable<bool> node::renewClaims() {
    std::vector<std::pair<std::string, std::string>> all;
    {
        std::lock_guard lock(mu_);
        all.assign(claims_.begin(), claims_.end());
    }
    for (std::size_t at = 0; at < all.size(); at += renewBatch) {
        // The last batch may be shorter: with batches of 100, 250 claims go as 100, 100 and 50.
        std::size_t n = std::min(renewBatch, all.size() - at);
        std::vector<std::string> cmd{"EVAL", std::string(claimsScript), std::to_string(n)};
        cmd.reserve(3 + 2 * n + 1);
        // All keys go before all values, in the same order, so that KEYS[i] and ARGV[i] are one
        // claim; the lifetime must come last, where the script looks for it.
        for (std::size_t i = 0; i < n; ++i) cmd.push_back(codeKey(all[at + i].first));
        for (std::size_t i = 0; i < n; ++i) cmd.push_back(claimValue(s_.node, all[at + i].second));
        cmd.push_back(secs(codeTTL));
        auto r = co_await link_.call(std::move(cmd));
        if (!r) co_return false;
        if (r->t != reply::type::array) {
            badValue("an answer to the claims script that is no list");
            co_return false;
        }
        for (auto& e : r->elements) {
            // The position is used as an index below, so it is checked against this batch first.
            if (e.t != reply::type::integer || e.integer < 1 || static_cast<std::size_t>(e.integer) > n) {
                badValue("an answer to the claims script that names no code");
                continue;
            }
            // Lua counts from 1: position 3 in the batch starting at 100 is all[102].
            conflict(all[at + static_cast<std::size_t>(e.integer) - 1].first);
        }
        // A room that ended while its claim was renewed has its claim
        // written again: it goes once more.
        std::vector<std::size_t> gone;
        {
            std::lock_guard lock(mu_);
            // The token is compared too, as a code may have been released and claimed again
            // meanwhile. Codes just lost in conflict are also listed here, but the release script
            // leaves another relay's claim alone.
            for (std::size_t i = 0; i < n; ++i) {
                auto it = claims_.find(all[at + i].first);
                if (it == claims_.end() || it->second != all[at + i].second) gone.push_back(at + i);
            }
        }
        for (std::size_t i : gone) {
            std::vector<std::string> del{"EVAL", std::string(releaseScript), "1", codeKey(all[i].first),
                                         claimValue(s_.node, all[i].second)};
            co_await link_.call(std::move(del));
        }
    }
    co_return true;
}

// The claim is forgotten first, so a later release of this code sends nothing. The lock is let go
// before the room is closed, because release takes it too.
void node::conflict(const std::string& code) {
    {
        std::lock_guard lock(mu_);
        claims_.erase(code);
    }
    if (auto r = relay::findRoom(code); r && !r->closed) {
        logs::warnf("Game %s closed: another relay of the fleet took its code while the directory was out of reach",
             logs::show(code));
        r->closeControl(stats::roomEnd::codeTaken);
    }
}

// The record is written before the name joins the set: a relay that finds a name without a record
// takes it for dead and removes it. Answers are not looked at, as the next turn writes all of it
// again.
awaitable<void> node::publish() {
    nodeRecord rec{index_.load(), static_cast<int>(relay::roomCount())};
    std::vector<std::string> set{"SET", nodeKey(s_.node), nodeValue(s_.key, s_.node, rec), "EX", secs(nodeTTL)};
    co_await link_.call(std::move(set));
    std::vector<std::string> add{"SADD", std::string(nodesKey), s_.node};
    co_await link_.call(std::move(add));
    std::vector<listRow> rows;
    for (auto& g : relay::listedGames(listMax))
        rows.push_back(listRow{g.openedMs, std::move(g.code), std::move(g.line)});
    std::vector<std::string> list{"SET", listKey(s_.node), listValue(s_.key, s_.node, rows), "EX", secs(nodeTTL)};
    co_await link_.call(std::move(list));
}

// Nothing means the directory gave no usable answer, which differs from an empty set: fetch then
// keeps the old snapshot.
awaitable<std::optional<std::vector<std::string>>> node::fetchNames() {
    std::vector<std::string> ask{"SMEMBERS", std::string(nodesKey)};
    auto r = co_await link_.call(std::move(ask));
    if (!r) co_return std::nullopt;
    if (r->t != reply::type::array) {
        badValue("a list of relays that is no list");
        co_return std::nullopt;
    }
    std::vector<std::string> names, junk;
    for (auto& e : r->elements) {
        // The parsed address must equal the text itself, so a relay can't be listed under a second
        // spelling.
        auto n = e.isString() ? nodeAddress(e.str) : std::nullopt;
        if (n && *n == e.str && names.size() < static_cast<std::size_t>(maxNodes)) names.push_back(e.str);
        else if (e.isString()) junk.push_back(e.str);
    }
    if (!junk.empty()) {
        badValue("a relay name that is not a relay's address");
        co_await drop(std::move(junk));
    }
    std::sort(names.begin(), names.end());
    co_return names;
}

awaitable<bool> node::fetchMembers(const std::vector<std::string>& names, fleetSnapshot& next) {
    std::vector<std::string> dead;
    if (!names.empty()) {
        std::vector<std::string> get{"MGET"};
        for (auto& n : names) get.push_back(nodeKey(n));
        auto recs = co_await link_.call(std::move(get));
        if (!recs) co_return false;
        // MGET answers by position, one element for each key; with another count the records could
        // not be matched to names.
        if (recs->t != reply::type::array || recs->elements.size() != names.size()) {
            badValue("an answer to MGET that does not fit the question");
            co_return false;
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            auto& v = recs->elements[i];
            // The record has expired. This relay's own name is kept, as it is plainly alive.
            if (v.t == reply::type::nil) {
                if (names[i] != s_.node) dead.push_back(names[i]);
                continue;
            }
            auto rec = v.isString() ? parseNodeValue(s_.key, names[i], v.str) : std::nullopt;
            if (!rec) {
                badValue("a record of a relay that is not signed with the fleet's key");
                continue;
            }
            next.members.push_back(member{names[i], nodeIP(names[i]), rec->index, rec->rooms});
        }
    }
    // This relay is always one of them, with what it knows of itself.
    auto self = std::find_if(next.members.begin(), next.members.end(), [&](auto& m) { return m.name == s_.node; });
    if (self == next.members.end()) {
        // push_back may move the elements, so self is taken anew after it.
        next.members.push_back(member{s_.node, nodeIP(s_.node), -1, 0});
        self = next.members.end() - 1;
    }
    self->index = index_.load();
    self->rooms = static_cast<int>(relay::roomCount());
    // Only after self was filled in, since sorting moves elements under the iterator.
    std::sort(next.members.begin(), next.members.end(), [](auto& a, auto& b) { return a.name < b.name; });
    for (auto& m : next.members) next.ips.insert(m.ip);
    co_await drop(std::move(dead));
    co_return true;
}

// Has no failure to report: without a usable answer the snapshot gets an empty list of games, not
// a null one.
awaitable<void> node::fetchLists(fleetSnapshot& next) {
    std::vector<std::string> others;
    for (auto& m : next.members)
        if (m.name != s_.node) others.push_back(m.name);
    auto games = std::make_shared<std::vector<relay::remoteGame>>();
    if (!others.empty()) {
        std::vector<std::string> get{"MGET"};
        for (auto& n : others) get.push_back(listKey(n));
        auto lists = co_await link_.call(std::move(get));
        if (lists && (lists->t != reply::type::array || lists->elements.size() != others.size())) {
            badValue("an answer to MGET that does not fit the question");
            lists.reset();
        }
        for (std::size_t i = 0; lists && i < others.size(); ++i) {
            auto& v = lists->elements[i];
            if (v.t == reply::type::nil) continue;
            auto rows = v.isString() ? parseListValue(s_.key, others[i], v.str) : std::nullopt;
            if (!rows) {
                badValue("a game list of a relay that is not signed with the fleet's key");
                continue;
            }
            for (auto& row : *rows) {
                // If two relays list the same code, the later name in order wins. holderOf falls
                // back on this map when the directory gives no answer.
                next.listedAt[row.code] = others[i];
                games->push_back(relay::remoteGame{row.openedMs, std::move(row.line)});
            }
        }
    }
    // Oldest first, so the cut to listMax drops the newest games. Their codes stay in listedAt all
    // the same.
    std::stable_sort(games->begin(), games->end(), [](auto& a, auto& b) { return a.openedMs < b.openedMs; });
    if (games->size() > listMax) games->resize(listMax);
    next.games = std::move(games);
}

// The new snapshot is built aside and swapped in at the end, so readers see the old one or the new
// one, never a half-filled one.
awaitable<void> node::fetch() {
    auto names = co_await fetchNames();
    if (!names) co_return;
    auto next = std::make_shared<fleetSnapshot>();
    bool got = co_await fetchMembers(*names, *next);
    if (!got) co_return;
    co_await fetchLists(*next);
    std::lock_guard lock(mu_);
    snap_ = std::move(next);
}

// Relays whose record has expired, and names that are none, leave the set;
// a relay that lives adds itself again at its next turn.
awaitable<void> node::drop(std::vector<std::string> names) {
    // Redis answers SREM without members with an error.
    if (names.empty()) co_return;
    std::vector<std::string> rem{"SREM", std::string(nodesKey)};
    rem.insert(rem.end(), names.begin(), names.end());
    co_await link_.call(std::move(rem));
}

// The text is also the key of the limit, so each kind of bad value is logged at most once a
// minute.
void node::badValue(const std::string& what) {
    if (bad_.due(what)) logs::warnf("The fleet directory holds %s; ignored", what);
}

// The snapshot isn't changed once it is published here, so the lock covers only the copy of the
// pointer, and a reader may keep it across later fetches.
std::shared_ptr<const fleetSnapshot> node::snap() {
    std::lock_guard lock(mu_);
    return snap_;
}

// NX sets the code only when nobody holds it, and a nil answer means somebody does. Anything but a
// clear yes or no counts as unavailable.
awaitable<relay::directory::claimed> node::claim(std::string code) {
    if (!reachable_) co_return claimed::unavailable;
    // A fresh token for each claim tells two claims of one code by this relay apart, so the late
    // release of the first can't remove the second.
    std::string token = randomHex(8);
    std::vector<std::string> cmd{"SET", codeKey(code), claimValue(s_.node, token), "NX", "EX", secs(codeTTL)};
    auto r = co_await link_.call(std::move(cmd));
    if (!r) co_return claimed::unavailable;
    if (r->t == reply::type::nil) co_return claimed::taken;
    if (r->t != reply::type::status || r->str != "OK") {
        badValue("an answer to SET that is neither OK nor nothing");
        co_return claimed::unavailable;
    }
    std::lock_guard lock(mu_);
    claims_[code] = std::move(token);
    co_return claimed::ok;
}

void node::release(const std::string& code) {
    std::string token;
    {
        std::lock_guard lock(mu_);
        auto it = claims_.find(code);
        // Never claimed, or lost in a conflict: there is nothing of ours to remove.
        if (it == claims_.end()) return;
        token = std::move(it->second);
        claims_.erase(it);
    }
    std::vector<std::string> cmd{"EVAL", std::string(releaseScript), "1", codeKey(code), claimValue(s_.node, token)};
    // Not waited for. The command is moved into the coroutine, which may run after this function
    // has returned.
    asio::co_spawn(io::context(), send(link_, std::move(cmd)), io::taskEnd{"the release of a game code"});
}

// Asks the memory first, then the directory, and the lists last fetched only if the directory
// gives no answer. An empty string means no known holder. remembered is only ever set to true
// here, so the caller must clear it first.
awaitable<std::string> node::holderOf(const std::string& code, bool& remembered) {
    {
        std::lock_guard lock(mu_);
        if (auto it = holders_.find(code); it != holders_.end() && io::clock::now() < it->second.until) {
            remembered = true;
            co_return it->second.node;
        }
    }
    std::optional<reply> r;
    if (link_.up()) {
        std::vector<std::string> cmd{"GET", codeKey(code)};
        r = co_await link_.call(std::move(cmd));
    }
    if (!r) {
        auto s = snap();
        auto it = s->listedAt.find(code);
        co_return it == s->listedAt.end() ? std::string() : it->second;
    }
    // A nil is a real answer, that nobody holds the code, so the fetched lists are not consulted.
    if (r->t == reply::type::nil) co_return std::string();
    auto c = r->isString() ? parseClaim(r->str) : std::nullopt;
    if (!c) {
        badValue("a game code's holder that is not a relay's address");
        co_return std::string();
    }
    // This relay's own codes are never remembered: once its room ends here,
    // the code may be another relay's.
    if (c->node == s_.node) co_return c->node;
    std::lock_guard lock(mu_);
    auto now = io::clock::now();
    // Expired entries go first; if that makes no room, everything goes, which costs no more than
    // asking the directory again.
    if (holders_.size() >= rememberMax) std::erase_if(holders_, [now](auto& e) { return e.second.until <= now; });
    if (holders_.size() >= rememberMax) holders_.clear();
    holders_[code] = holding{c->node, now + rememberFor};
    co_return c->node;
}

void node::forget(const std::string& code) {
    std::lock_guard lock(mu_);
    holders_.erase(code);
}

// A relay found only in the directory is not added to the snapshot; the next fetch does that.
awaitable<std::optional<member>> node::memberNamed(const std::string& name) {
    {
        auto s = snap();
        for (auto& m : s->members)
            if (m.name == name) co_return m;
    }
    if (!link_.up()) co_return std::nullopt;
    // A relay that came after the last fetch.
    std::vector<std::string> cmd{"GET", nodeKey(name)};
    auto r = co_await link_.call(std::move(cmd));
    auto rec = r && r->isString() ? parseNodeValue(s_.key, name, r->str) : std::nullopt;
    if (!rec) co_return std::nullopt;
    co_return member{name, nodeIP(name), rec->index, rec->rooms};
}

// Puts this relay's index in the lowest byte, from which accept finds the relay to carry to:
// 0x1234 at index 7 becomes 0x1207. Without an index the id stays as it is.
std::uint64_t node::stamp(std::uint64_t id) {
    int i = index_.load(std::memory_order_relaxed);
    return i < 0 ? id : (id & ~std::uint64_t(0xFF)) | static_cast<std::uint64_t>(i);
}

// At index 7, 0x1209 is foreign and 0x1207 is not. Without an index no id counts as foreign.
bool node::foreignID(std::uint64_t id) {
    int i = index_.load(std::memory_order_relaxed);
    return i >= 0 && static_cast<int>(id & 0xFF) != i;
}

// Goes by IP address alone, without the port; this relay's own address counts as well.
bool node::peer(const std::string& host) {
    std::lock_guard lock(mu_);
    return snap_->ips.contains(host);
}

std::shared_ptr<const std::vector<relay::remoteGame>> node::remoteGames() { return snap()->games; }

// While the directory is out of reach, the relays and their room counts are those of the last
// fetch that succeeded.
relay::fleetView node::view() {
    auto s = snap();
    relay::fleetView v;
    v.node = s_.node;
    v.reachable = reachable_.load();
    for (auto& m : s->members) v.relays.push_back({m.name, m.rooms});
    return v;
}
}  // namespace fleet
