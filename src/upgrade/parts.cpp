// Every subsystem's part of an upgrade in place, in the order the
// successor adopts them: the log, the counts and the caches first, the
// relay before the panel, whose server mode comes next, and a fleet's
// place last.
#include "upgrade/parts.hpp"

#include "common/log.hpp"
#include "common/stats.hpp"
#include "panel/panel.hpp"
#include "reach/reach.hpp"
#include "region/region.hpp"
#include "server/server.hpp"
#ifdef VANTOREL_FLEET
#include "fleet/fleet.hpp"
#endif

namespace upgrade {
carry::parts subsystemParts(relay::slotClaim claim) {
    carry::parts all{logs::carryPart(),        stats::carryPart(), region::carryPart(), reach::carryPart(),
                     relay::carryPart(claim), panel::carryPart(), server::carryPart()};
#ifdef VANTOREL_FLEET
    all.push_back(fleet::carryPart());  // after the relay's: its claims are checked against the rooms that came
#endif
    return all;
}
}  // namespace upgrade
