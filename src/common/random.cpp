// Secure random source backed by OpenSSL's RAND_bytes.
#include "common/random.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace rnd {
void bytes(void* buf, std::size_t n) {
    if (RAND_bytes(static_cast<unsigned char*>(buf), static_cast<int>(n)) != 1) {
        std::fputs("secure random source failed\n", stderr);
        std::abort();
    }
}

std::uint32_t below(std::uint32_t n) {
    // Rejection sampling: drop the values of the last, incomplete run of n.
    const std::uint32_t limit = std::numeric_limits<std::uint32_t>::max() - std::numeric_limits<std::uint32_t>::max() % n;
    for (;;) {
        std::uint32_t v;
        bytes(&v, sizeof v);
        if (v < limit) return v % n;
    }
}
}  // namespace rnd
