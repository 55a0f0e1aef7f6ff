// Test entry: moves the whole test process into a network namespace of its
// own before any test runs, so each test (one process each under ctest)
// has a private loopback and may use fixed ports.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {
// Brings up lo in the current namespace; 127.0.0.0/8 then routes to it.
bool loopbackUp() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
        ok = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    ::close(fd);
    return ok;
}

bool isolate() {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "it_tests: not root, so the tests share the host's network (ports spread by PID)\n");
        return true;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "it_tests: unshare(CLONE_NEWNET): %s\n", std::strerror(errno));
        return false;
    }
    if (!loopbackUp()) {
        std::fprintf(stderr, "it_tests: cannot bring up lo: %s\n", std::strerror(errno));
        return false;
    }
    return true;
}

// Thousands of client sockets at once: the default soft limit is too low.
void raiseFileLimit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
}
}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Listing the tests (ctest's discovery) needs no network.
    if (!GTEST_FLAG_GET(list_tests)) {
        if (!isolate()) return 1;
        raiseFileLimit();
        ::signal(SIGPIPE, SIG_IGN);
    }
    return RUN_ALL_TESTS();
}
