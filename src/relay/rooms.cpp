// Rooms: codes, hosting and the control loop, the end of a room, and the
// keep-alive loop that pings every host and renews the router mapping.
#include "app/log.hpp"
#include "common/net.hpp"
#include "common/random.hpp"
#include "reach/reach.hpp"
#include "region/region.hpp"
#include "relay/relay.hpp"

namespace relay {
namespace asio = io::asio;
using app::logf;

constexpr auto renewAfter = std::chrono::seconds(3600);
constexpr int renewLease = 7200;  // seconds, when the router refuses an unlimited lease

std::mutex roomsMu;
std::unordered_map<std::string, std::shared_ptr<room>> rooms;
std::unordered_map<std::uint64_t, std::shared_ptr<room>> pending;
std::atomic<std::int32_t> gamesTotal{0};

std::int64_t unixMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string newCode() {
    std::string c(codeLen, ' ');
    for (auto& ch : c) ch = codeAlphabet[rnd::below(static_cast<std::uint32_t>(codeAlphabet.size()))];
    return c;
}

awaitable<bool> room::say(std::string line) {
    co_return co_await asio::co_spawn(ex, sayHere(shared_from_this(), std::move(line)), asio::use_awaitable);
}

awaitable<bool> room::sayHere(std::shared_ptr<room> r, std::string line) {
    co_await r->writeLock_.async_send(error_code{}, io::use);
    line += '\n';
    bool ok = co_await net::writeAll(r->control, line, writeLimit);
    r->writeLock_.try_receive([](error_code) {});
    co_return ok;
}

void room::closeControl() {
    asio::post(ex, [self = shared_from_this()] {
        error_code ec;
        self->control.close(ec);
    });
}

void room::shut() {
    closeControl();
    std::lock_guard lock(mu);
    for (auto& l : links) l->closeBoth();
}

infoTable room::infoOf() {
    std::lock_guard lock(mu);
    return info;
}

namespace {
// A code is free when no room holds it or the room holding it has closed.
bool freeCode(const std::string& c) {
    auto it = rooms.find(c);
    return it == rooms.end() || it->second->closed.load();
}

void endRoom(const std::shared_ptr<room>& r) {
    r->closed = true;
    {
        std::lock_guard lock(roomsMu);
        auto it = rooms.find(r->code);
        if (it != rooms.end() && it->second == r) rooms.erase(it);
    }
    {
        std::lock_guard lock(r->mu);
        for (auto& [id, w] : r->waiting) {
            std::optional<tcp::socket> none;
            w->host->offer(none);
        }
    }
    error_code ec;
    r->control.close(ec);
    logf("Game %s closed", app::show(r->code));
}
}  // namespace

awaitable<void> hostRoom(tcp::socket s, std::string host, std::string code, bool listed) {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<room> r;
    bool busy = false, reconnected = false;
    {
        std::lock_guard lock(roomsMu);
        if (rooms.size() >= maxRooms) {
            busy = true;
        } else {
            std::string chosen;
            if (valid(code) && freeCode(code)) {
                chosen = code;
                reconnected = true;
            } else {
                for (int i = 0; i < codeDraws && chosen.empty(); ++i) {
                    std::string c = newCode();
                    if (freeCode(c)) chosen = std::move(c);
                }
            }
            if (!chosen.empty()) {
                r = std::make_shared<room>(std::move(s), ex);
                r->code = std::move(chosen);
                r->hostIP = host;
                r->opened = {std::chrono::system_clock::now(), io::clock::now()};
                r->listed = listed;
                r->lastActive = unixMillis();
                rooms[r->code] = r;
            }
        }
    }
    if (busy) {
        co_await sayTo(s, "BUSY");
        error_code ec;
        s.close(ec);
        co_return;
    }
    if (!r) {
        error_code ec;
        s.close(ec);
        co_return;
    }
    // However the game ends, it ends in the same order.
    struct ender {
        std::shared_ptr<room> r;
        ~ender() { endRoom(r); }
    } guard{r};
    region::resolveRoomRegion(r);
    ++gamesTotal;
    std::string suffix;
    if (reconnected) suffix += " (reconnected)";
    if (listed) suffix += ", listed publicly";
    logf("Game %s opened by %s%s", app::show(r->code), app::mask(r->hostIP), suffix);
    co_await r->say("ROOM " + r->code);

    for (;;) {
        auto [line, ec] = co_await readLineMax(r->control, maxControlLine, io::clock::now() + controlIdle);
        if (ec) break;
        if (line.size() >= 5 && line.starts_with("INFO ")) {
            infoTable t = parseInfo(std::string_view(line).substr(5));
            std::lock_guard lock(r->mu);
            r->info = std::move(t);
        }
    }
}

awaitable<void> pingLoop() {
    auto last = io::clock::now();
    for (;;) {
        co_await io::pause(pingEvery);
        std::vector<std::shared_ptr<room>> all;
        {
            std::lock_guard lock(roomsMu);
            all.reserve(rooms.size());
            for (auto& [c, r] : rooms) all.push_back(r);
        }
        for (auto& r : all)
            if (!co_await r->say("PING")) r->closeControl();
        if (auto gw = reach::netStatus.gateway(); gw && io::clock::now() - last > renewAfter) {
            last = io::clock::now();
            if (!co_await reach::addMapping(gw, 0)) co_await reach::addMapping(gw, renewLease);
        }
    }
}
}  // namespace relay
