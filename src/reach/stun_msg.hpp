// STUN Binding Request and the walk over an answer's attributes. Pure.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace reach {
inline constexpr std::size_t stunHeader = 20;
inline constexpr std::size_t stunAnswerMax = 512;  // answer buffer

// The 20-byte Binding Request with the given transaction id.
std::array<std::uint8_t, stunHeader> stunRequest(const std::array<std::uint8_t, 12>& txid);
// The first usable IPv4 MAPPED-ADDRESS or XOR-MAPPED-ADDRESS of an answer,
// in datagram order, as a dotted quad; empty when there is none. The header
// is not examined.
std::string stunMappedAddress(std::span<const std::uint8_t> answer);
}  // namespace reach
