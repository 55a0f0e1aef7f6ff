// The subsystems' parts of an upgrade in place (the shell adds its own in
// front of them).
#pragma once
#include "common/carry.hpp"
#include "relay/relay.hpp"

namespace upgrade {
carry::parts subsystemParts(relay::slotClaim claim);
}  // namespace upgrade
