// A kernel pipe through which one direction of a byte pipe moves bulk with
// splice(2) (Linux): the bytes go from socket to socket without a copy
// through the relay's memory.
#pragma once
#include <cstddef>

namespace relay {
enum class flow;

class kernelPipe {
public:
    kernelPipe() = default;
    kernelPipe(const kernelPipe&) = delete;
    kernelPipe& operator=(const kernelPipe&) = delete;
    ~kernelPipe() { close(); }

    // Opens the pipe with room for at least size bytes where the system
    // allows it; false when no pipe could be made.
    bool open(std::size_t size);
    bool isOpen() const { return w_ >= 0; }
    void close();
    // Moves up to n bytes from socket fd into the pipe. full: the socket
    // has nothing to give, or the pipe is full.
    std::size_t fill(int fd, std::size_t n, flow& f);
    // Moves up to n bytes from the pipe to socket fd. full: the socket has
    // no room.
    std::size_t drain(int fd, std::size_t n, flow& f);

private:
    int r_ = -1, w_ = -1;
};

// Puts a socket into non-blocking mode, which splice needs of both
// sockets (its own flag covers the pipe only).
void setNonBlocking(int fd);
}  // namespace relay
