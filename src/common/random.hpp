// Cryptographically secure random numbers, from OpenSSL's generator.
#pragma once
#include <cstddef>
#include <cstdint>

namespace rnd {
// Fills buf with secure random bytes. Aborts the process if the generator
// fails: nothing that needs these bytes can go on safely without them.
void bytes(void* buf, std::size_t n);
// A uniformly distributed integer in 0..n-1 (n > 0), without modulo bias.
std::uint32_t below(std::uint32_t n);
}  // namespace rnd
