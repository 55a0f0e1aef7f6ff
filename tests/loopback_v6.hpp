// IPv6 addresses for tests that need peers in chosen /64 blocks: added to
// lo of the test's own network namespace (never the host's), so a client
// can bind any of them and reach the relay on [::1].
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace testnet {
// True when this process has left the network namespace of the process
// that started it (the test runner or a shell), so that changing lo
// touches nothing outside the test.
inline bool ownNetworkNamespace() {
    struct stat self{}, parent{};
    std::string parentNs = "/proc/" + std::to_string(::getppid()) + "/ns/net";
    if (::stat("/proc/self/ns/net", &self) != 0 || ::stat(parentNs.c_str(), &parent) != 0) return false;
    return self.st_ino != parent.st_ino || self.st_dev != parent.st_dev;
}

// Adds each address with a /64 prefix to lo, without duplicate address
// detection so they are usable at once. False when any could not be added
// (no IPv6, no ip command), and without trying when this process is not
// in a namespace of its own.
inline bool addLoopbackV6(const std::vector<std::string>& addresses) {
    if (!ownNetworkNamespace()) return false;
    FILE* ip = ::popen("ip -6 -batch - >/dev/null 2>&1", "w");
    if (!ip) return false;
    for (auto& a : addresses) std::fprintf(ip, "address add %s/64 dev lo nodad\n", a.c_str());
    return ::pclose(ip) == 0;
}

// Address number i (from 1) of the /64 written as prefix: "fd00:0:0:1::" and
// 10 give "fd00:0:0:1::a".
inline std::string inBlock(const std::string& prefix, int i) {
    char tail[8];
    std::snprintf(tail, sizeof tail, "%x", i);
    return prefix + tail;
}
}  // namespace testnet
