// The kernel-pipe stage of a byte pipe's direction (Linux): bulk moves with
// splice(2) from socket to socket through a kernel pipe, without a copy
// through the relay's memory. Offered by the epoll poller only.
#pragma once
#include "relay/pipe.hpp"

#include <memory>

namespace relay {
// The bytes a gather took stay in the pipe until they are written; what is
// left there is the direction's held write. The two sockets are the
// direction's source and destination, which the pipe keeps open for as
// long as the stage lives.
class kernelPipe final : public stage {
public:
    // A stage from socket from to socket to, both put into non-blocking
    // mode (splice needs it of both; its own flag covers the pipe only);
    // none when no kernel pipe can be made (out of descriptors).
    static std::unique_ptr<stage> open(int from, int to);
    // The stage around a kernel pipe a handover brought (its read and
    // write ends), which may hold bytes.
    static std::unique_ptr<stage> adopt(std::array<int, 2> ends, int from, int to);
    kernelPipe(const kernelPipe&) = delete;
    kernelPipe& operator=(const kernelPipe&) = delete;
    ~kernelPipe() override;

    // Splices from the source until the pipe holds gatherMax bytes or the
    // source has nothing more to give, has ended or failed.
    gathered fill(bytePipe& p, int d) override;
    std::size_t drain(bytePipe& p, int d, std::size_t n, flow& f) override;
    void keep(std::size_t) override {}
    void release() override {}
    std::array<int, 2> pipeEnds() const override { return {r_, w_}; }

private:
    kernelPipe(int r, int w, int from, int to) : r_(r), w_(w), from_(from), to_(to) {}
    int r_, w_;       // the kernel pipe's two ends
    int from_, to_;  // the direction's sockets
};
}  // namespace relay
