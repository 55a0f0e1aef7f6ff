// Name resolution under a deadline, with a cap on the lookups in flight.
#pragma once
#include "common/io.hpp"

#include <string>
#include <vector>

namespace net {
// Name lookups in flight at most. The system resolver works through them
// one at a time, so while DNS is stalled further lookups fail at once
// instead of queueing without end.
inline constexpr int maxResolving = 64;

// The addresses of host at port (a decimal number), IPv4 only when v4only;
// empty on any failure, when the deadline passes first, or when
// maxResolving lookups are already running. An address literal is taken as
// it is, without a lookup. The system resolver cannot be interrupted, so a
// lookup still running at the deadline is left to finish on its own and its
// answer is dropped; the caller goes on at once.
io::awaitable<std::vector<io::tcp::endpoint>> resolveWithin(std::string host, std::string port, bool v4only,
                                                            io::clock::time_point deadline);

// The same addresses as UDP endpoints.
std::vector<io::udp::endpoint> asUdp(const std::vector<io::tcp::endpoint>& eps);
}  // namespace net
