// Configuration values: written by start-up before any task starts, then
// only read.
#pragma once
#include "app/ports.hpp"

#include <chrono>
#include <string>

namespace app {
inline constexpr const char* defaultPasswordDir = "/var/lib/vantorel-relay";
inline constexpr const char* passwordFileName = "panel-password";

extern int relayPort;
extern int panelPort;
extern bool serverMode;
extern std::string passwordFile;
// The start of the relay, kept across upgrades in place.
extern std::chrono::steady_clock::time_point startedAt;
}  // namespace app
