// What the relay asks of a fleet: several relays with one code space and
// one game list, each answering for every room of the fleet. The relay
// keeps its rooms as it always does; the directory makes their codes
// unique across the fleet, carries what belongs to another relay there,
// and lends the list the other relays' games. Set once at start-up when
// the relay is one of a fleet, before any connection is accepted; null
// otherwise, and then nothing here runs.
#pragma once
#include "common/io.hpp"
#include "common/net.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace relay {
// One listed game of another relay, as LIST shows it.
struct remoteGame {
    std::int64_t openedMs = 0;  // wall clock, Unix milliseconds: the fleet's one order
    std::string line;           // its "GAME ...\n" line, region included
};

// What the panel shows of the fleet.
struct fleetView {
    std::string node;  // this relay's name
    bool reachable = false;  // the directory answers
    struct relayRooms {
        std::string name;
        int rooms = 0;
    };
    std::vector<relayRooms> relays;  // the relays seen alive, this one included
};

class directory {
public:
    virtual ~directory() = default;

    enum class claimed { ok, taken, unavailable };
    // Claims code for a room of this relay, unique in the fleet; kept alive
    // until release. unavailable: the directory cannot be asked now.
    virtual io::awaitable<claimed> claim(std::string code) = 0;
    // The room of code has ended here; returns at once.
    virtual void release(const std::string& code) = 0;

    // A JOIN whose code no room of this relay holds: carried to the relay
    // that holds it, or answered here as a JOIN of an unknown code.
    virtual io::awaitable<void> join(io::tcp::socket s, net::hostSlot& slot, std::string code) = 0;
    // True when the join id was made by another relay of the fleet.
    virtual bool foreignID(std::uint64_t id) = 0;
    // An ACCEPT for such an id: carried to the relay that made it.
    virtual io::awaitable<void> accept(io::tcp::socket s, net::hostSlot& slot, std::string idText) = 0;
    // A first line that is no command of the app's: a hop from another
    // relay, or a connection to close.
    virtual io::awaitable<void> hop(io::tcp::socket s, net::hostSlot& slot, std::string line) = 0;
    // A fresh join id, marked as this relay's.
    virtual std::uint64_t stamp(std::uint64_t id) = 0;
    // True when host is a relay of the fleet: its connections are counted
    // under the addresses it carries.
    virtual bool peer(const std::string& host) = 0;

    // The listed games of the other relays, oldest first, as last fetched.
    virtual std::shared_ptr<const std::vector<remoteGame>> remoteGames() = 0;
    virtual fleetView view() = 0;
};

extern directory* fleetDirectory;
}  // namespace relay
