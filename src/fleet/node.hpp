// This relay as one of the fleet: the directory work (node.cpp) and the
// hops (hop.cpp). Inside fleet/ only.
#pragma once
#include "fleet/fleet.hpp"
#include "fleet/redis.hpp"
#include "relay/directory.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace fleet {
using io::awaitable;
using io::tcp;

inline constexpr auto codeTTL = std::chrono::seconds(30);  // a code outlives its relay by at most this
inline constexpr auto renewEvery = std::chrono::seconds(10);
inline constexpr auto nodeTTL = std::chrono::seconds(10);  // a relay's record and list
inline constexpr auto tickEvery = std::chrono::seconds(1);  // publish and fetch
inline constexpr std::size_t renewBatch = 500;  // codes per renewal script
// A code's holder, once asked. The hop itself checks what is remembered (a
// holder that no longer has the code answers NOROOM, a dead one does not
// answer, and the directory is asked again), so the players of a game, and
// every later JOIN for it, reach it without a directory round trip.
inline constexpr auto rememberFor = std::chrono::minutes(10);
inline constexpr std::size_t rememberMax = 16384;

// A relay of the fleet as the directory last said.
struct member {
    std::string name;  // its node address
    std::string ip;
    int index = -1;
    int rooms = 0;
};

// What the last fetch found, replaced whole.
struct fleetSnapshot {
    std::vector<member> members;  // alive, this relay included, by name
    std::unordered_set<std::string> ips;
    std::shared_ptr<const std::vector<relay::remoteGame>> games = std::make_shared<std::vector<relay::remoteGame>>();
    std::unordered_map<std::string, std::string> listedAt;  // code -> node, of the other relays' listed games
};

// Logs at most one line a minute for each key.
class onceAMinute {
public:
    bool due(const std::string& key);

private:
    std::mutex mu_;
    std::unordered_map<std::string, std::int64_t> last_;
};

// What a hop asks of the holding relay.
struct hopAsk {
    hopKind kind = hopKind::join;
    std::string what;     // the code or the join id
    std::string address;  // the player's or host's own address
};

class node final : public relay::directory {
public:
    explicit node(settings s);
    // loud: logs this relay's place in the fleet (a successor's log has it).
    void start(bool loud = true);

    // For an upgrade in place: this relay's name, its index and the claims
    // of its rooms' codes, and in the successor, before start, the same
    // again (the directory keeps them for their time to live meanwhile).
    const std::string& name() const { return s_.node; }
    int index() const { return index_.load(); }
    std::vector<std::pair<std::string, std::string>> claims();
    void bring(int index, std::vector<std::pair<std::string, std::string>> claims);
    // The asks this run has taken, and in a successor the guard of the run
    // that handed over, in place of its own.
    std::pair<std::int64_t, std::vector<replayGuard::taken>> takenAsks();
    void bringAsks(std::int64_t startedMs, const std::vector<replayGuard::taken>& asks);

    awaitable<claimed> claim(std::string code) override;
    void release(const std::string& code) override;
    awaitable<void> join(tcp::socket s, net::hostSlot& slot, std::string code) override;
    bool foreignID(std::uint64_t id) override;
    awaitable<void> accept(tcp::socket s, net::hostSlot& slot, std::string idText) override;
    awaitable<void> hop(tcp::socket s, net::hostSlot& slot, std::string line) override;
    std::uint64_t stamp(std::uint64_t id) override;
    bool peer(const std::string& host) override;
    std::shared_ptr<const std::vector<relay::remoteGame>> remoteGames() override;
    relay::fleetView view() override;

private:
    // node.cpp
    void linkChanged(bool up, const std::string& why);
    awaitable<void> keep();
    awaitable<bool> registerAll();
    awaitable<bool> takeIndex();
    awaitable<bool> renewClaims();
    awaitable<void> publish();
    awaitable<void> fetch();
    awaitable<std::optional<std::vector<std::string>>> fetchNames();
    awaitable<bool> fetchMembers(const std::vector<std::string>& names, fleetSnapshot& next);
    awaitable<void> fetchLists(fleetSnapshot& next);
    awaitable<void> drop(std::vector<std::string> names);
    void conflict(const std::string& code);
    std::shared_ptr<const fleetSnapshot> snap();
    // The relay that holds code: remembered from an earlier answer, or from
    // the directory (or, while it cannot be asked, from the list last
    // fetched); empty when none does.
    awaitable<std::string> holderOf(const std::string& code, bool& remembered);
    void forget(const std::string& code);
    // The member called name, from the last fetch or else from the directory.
    awaitable<std::optional<member>> memberNamed(const std::string& name);
    void badValue(const std::string& what);

    // hop.cpp
    awaitable<std::optional<tcp::socket>> openHop(const member& to, hopAsk ask, io::clock::time_point deadline);
    awaitable<bool> prove(tcp::socket& h, const member& to, hopAsk ask, io::clock::time_point deadline);
    // An open hop and what the holder answered on it.
    struct carried {
        tcp::socket hop;
        std::string said;
    };
    awaitable<std::optional<carried>> ask(const member& to, hopAsk q, io::clock::time_point deadline);
    // Passes the holder's answer (none: the hop failed) to the client and,
    // after "OK", pipes the two. what: the code of a JOIN, the id of an
    // ACCEPT.
    awaitable<void> carry(tcp::socket client, net::hostSlot slot, std::optional<carried> got, bool joining,
                          const std::string& what, const std::string& relayName);
    // The holder's side up to the carrier's proved request, which it has
    // then answered with its own proof; none when the hop is refused.
    awaitable<std::optional<hopRequest>> checkAsk(tcp::socket& s, net::hostSlot& slot, std::string line);
    void refuse(const std::string& host, const std::string& why);

    settings s_;
    directoryLink link_;
    std::atomic<bool> reachable_{false};
    std::atomic<int> index_{-1};
    bool registered_ = false;  // on the context: registration done since the link came up
    bool saidLost_ = false;    // the loss is logged, the recovery not yet

    std::mutex mu_;
    std::unordered_map<std::string, std::string> claims_;  // code -> token of this relay's rooms
    std::shared_ptr<const fleetSnapshot> snap_ = std::make_shared<fleetSnapshot>();
    // The other relays' codes as the directory last said, so that the
    // players of one game, who join within moments, ask it once.
    struct holding {
        std::string node;
        io::clock::time_point until;
    };
    std::unordered_map<std::string, holding> holders_;

    onceAMinute refusals_, bad_;
    std::mutex replayMu_;
    replayGuard replay_;  // replayMu_
};
// The running node (none before start), and in a successor the place and
// claims a handover brought put into n: true when there were any.
node* current();
bool resumeCarried(node& n);

// The wall clock in Unix milliseconds: the time of a hop's ask.
std::int64_t wallMillis();
}  // namespace fleet
