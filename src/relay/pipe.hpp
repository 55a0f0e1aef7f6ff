// The byte pipe of a paired player: what both ways of running one share,
// and how join starts one.
#pragma once
#include "relay/relay.hpp"

#include <cstddef>
#include <memory>
#include <string>

namespace relay {
// A pipe direction reads 16384 bytes per read; while reads come back full
// it reads on, up to eight in a row, and writes what it has in one call,
// into one buffer per thread.
inline constexpr std::size_t gatherMax = 8 * copyChunk;
// Gathered writes in a row before a direction lets other work run.
inline constexpr int burstReads = 2;

// The joiner's registration in its room, removed when the join is over:
// with a pipe, when the pipe ends.
struct joinEntry {
    std::shared_ptr<room> r;
    std::uint64_t id;
    joinEntry(std::shared_ptr<room> r, std::uint64_t id) : r(std::move(r)), id(id) {}
    joinEntry(const joinEntry&) = delete;
    joinEntry& operator=(const joinEntry&) = delete;
    ~joinEntry();
};

// A pipe's place in its room and in the counters, and its log lines.
class pipeBase : public link {
public:
    pipeBase(std::shared_ptr<room> r, std::unique_ptr<joinEntry> entry, net::hostSlot slot)
        : r_(std::move(r)), entry_(std::move(entry)), slot_(std::move(slot)) {}

protected:
    // Enters the pipe in its room's links, counts the player and logs the
    // join; true when the room is being shut, so the pipe must close.
    bool opened();
    // One write of n bytes went out.
    void count(std::size_t n) {
        r_->bytes.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
        bytesRelayed.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
        r_->lastActive.store(unixMillis(), std::memory_order_relaxed);
    }
    // The pipe has ended: it leaves the links and the count, logs the
    // leave unless the room has closed, and gives back the joiner's
    // registration and its host's slot.
    void closed();

    std::shared_ptr<room> r_;

private:
    std::unique_ptr<joinEntry> entry_;
    net::hostSlot slot_;
};

// True once pipe threads run: pipes then go to them, otherwise each runs on
// its joiner's context.
bool pipeThreadsRunning();

// Starts the pipe between a paired joiner and the host's data connection,
// which is then the pipe's to close, on a pipe thread.
void startThreadPipe(tcp::socket joiner, tcp::socket host, std::shared_ptr<room> r, std::unique_ptr<joinEntry> entry,
                     net::hostSlot slot);

// The same on ex, the joiner's context, where both connections must be.
void startContextPipe(const io::asio::any_io_executor& ex, tcp::socket joiner, tcp::socket host,
                      std::shared_ptr<room> r, std::unique_ptr<joinEntry> entry, net::hostSlot slot);
}  // namespace relay
