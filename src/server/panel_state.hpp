// What server mode's panel holds that a handover carries: the sign-in
// gate, the TLS context being served, and in the successor what came.
#pragma once
#include "server/cert.hpp"
#include "server/signin.hpp"

#include <optional>

namespace server {
// The live gate and the TLS context of the listener (none before the panel
// serves).
gate& panelGateState();
ssl_ctx_st* panelTLS();

// The panel as the relay that handed over left it.
struct carriedPanel {
    std::string password;
    std::string metricsToken;  // empty from a relay that kept none
    std::unordered_map<std::string, clock::time_point> sessions;
    std::unordered_map<std::string, std::vector<clock::time_point>> fails;
    std::size_t sweepAt = 1024;
    tlsSettings tls;
};
// What a handover brought: startServerPanel serves it, once, in place of a
// new password and certificate.
void carryPanel(carriedPanel p);
std::optional<carriedPanel> takeCarriedPanel();
}  // namespace server
