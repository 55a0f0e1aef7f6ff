// Every subsystem's part of an upgrade in place, in the order the
// successor adopts them: the log and the caches first, the relay before
// the panel, whose server mode comes last.
#include "upgrade/parts.hpp"

#include "common/log.hpp"
#include "panel/panel.hpp"
#include "reach/reach.hpp"
#include "region/region.hpp"
#include "server/server.hpp"

namespace upgrade {
carry::parts subsystemParts(relay::slotClaim claim) {
    return {logs::carryPart(),  region::carryPart(), reach::carryPart(), relay::carryPart(claim),
            panel::carryPart(), server::carryPart()};
}
}  // namespace upgrade
