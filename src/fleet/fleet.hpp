// A fleet of relays on one directory (a Redis server): one code space and
// one game list over many machines, and any code joinable at any relay.
// Linux servers only.
#pragma once
#include "fleet/wire.hpp"

#include <string>

namespace carry {
struct part;
}

namespace fleet {
struct settings {
    directoryAddress where;
    std::string whereText;  // as given, for the log
    std::string node;       // this relay's node address, canonical; also its name
    std::string key;        // the shared key; never logged
};

// Makes this relay one of the fleet: sets relay::fleetDirectory and starts
// the directory's work on the process-wide context. Called once by
// start-up, before any connection is accepted. A relay that took over from
// another goes on from the place in the fleet and the claims it brought.
void start(settings s);

// The fleet's part of an upgrade in place: this relay's index in the
// directory and the claims of its rooms' codes, which the successor keeps
// renewing, so no other relay can take a code of a game in progress.
carry::part carryPart();
}  // namespace fleet
