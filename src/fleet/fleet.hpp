// A fleet of relays on one directory (a Redis server): one code space and
// one game list over many machines, and any code joinable at any relay.
// Linux servers only.
#pragma once
#include "fleet/wire.hpp"

#include <string>

namespace fleet {
struct settings {
    directoryAddress where;
    std::string whereText;  // as given, for the log
    std::string node;       // this relay's node address, canonical; also its name
    std::string key;        // the shared key; never logged
};

// Makes this relay one of the fleet: sets relay::fleetDirectory and starts
// the directory's work on the process-wide context. Called once by
// start-up, before any connection is accepted.
void start(settings s);
}  // namespace fleet
