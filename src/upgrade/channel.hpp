// The handover's channel: one end of a socket pair that the old relay made
// and its successor inherited, so no other process can reach it. Messages
// keep their bounds and may carry descriptors; every message received must
// come from the one process expected at the other end (checked with the
// credentials the kernel attaches to each), as the same user.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace upgrade {
using clock = std::chrono::steady_clock;

enum class msg : std::uint8_t {
    hello = 'H',   // successor: it runs and reads this format
    state = 'S',   // old relay: a piece of the state and its descriptors
    end = 'E',     // old relay: the state is whole
    ready = 'R',   // successor: it holds everything and waits
    refuse = 'X',  // successor: it cannot take over, and why
    go = 'G',      // old relay: it has let go
};

inline constexpr std::size_t maxMessage = 1 << 16;    // bytes of one message
inline constexpr std::size_t maxFdsPerMessage = 253;  // descriptors of one message (the kernel's limit)

class channel {
public:
    channel() = default;
    // fd: this end; peer: the process the other end belongs to.
    channel(int fd, pid_t peer) : fd_(fd), peer_(peer) {}
    channel(const channel&) = delete;
    channel& operator=(const channel&) = delete;
    ~channel() { close(); }

    // One message; false when it could not go out by deadline (why says).
    bool send(msg type, std::string_view bytes, std::span<const int> fds, clock::time_point deadline);

    struct message {
        msg type{};
        std::string bytes;
        std::vector<int> fds;  // the receiver's to close
    };
    enum class got { message, ended, late, bad };
    // The next message; ended when the other end has closed, late at the
    // deadline, bad for anything else (why says).
    got receive(message& m, clock::time_point deadline);

    // Takes fd as this end, closing the one it had.
    void reset(int fd, pid_t peer) {
        close();
        fd_ = fd;
        peer_ = peer;
    }
    int fd() const { return fd_; }
    void close();
    const std::string& why() const { return why_; }

private:
    bool wait(short events, clock::time_point deadline);

    int fd_ = -1;
    pid_t peer_ = 0;
    std::string why_;
};

// Sets up a socket pair for the channel: both ends close at exec and pass
// the sender's credentials. False with errno set.
bool makePair(int fds[2]);
}  // namespace upgrade
