// Server mode's panel: the password settled, the certificate made, and the
// router handed to the panel's HTTPS listener behind the sign-in gate.
#include "server/server.hpp"

#include "common/log.hpp"
#include "panel/panel.hpp"
#include "server/cert.hpp"
#include "server/signin.hpp"

namespace server {
namespace {
gate panelGate;
handler next = nullptr;

panel::decision gateDecision(const panel::request& req, std::string_view peer) {
    gateReply d = passwordGate(panelGate, req, peer, next);
    panel::decision out;
    out.res = std::move(d.res);
    out.live = d.signedIn;
    if (d.wrongPassword || d.wrongToken) {
        // A wrong password or token holds back its own reply only.
        out.holdBack = wrongWait;
        const char* line = d.wrongToken ? "Panel: wrong metrics token from %s" : "Panel: wrong password from %s";
        out.afterHold = [line, host = std::move(d.host)] { logs::logf(line, logs::mask(host)); };
    }
    return out;
}
}  // namespace

void startServerPanel(handler router, int panelPort, const std::string& passwordFile) {
    // The password first, so that its file exists even when the panel
    // cannot start.
    panelGate.panelPassword = loadOrMakePassword(passwordFile);
    panelGate.metricsToken = loadOrMakeToken(tokenFileBeside(passwordFile));
    tlsSettings settings;
    if (auto e = selfSignedTLS(settings)) {
        logs::logf("The panel couldn't start (%v). The relay still works", *e);
        return;
    }
    std::string fp = fingerprint(settings.get());
    if (!fp.empty()) panelGate.certNote = "Panel certificate SHA-256 fingerprint: " + fp;
    next = router;
    boost::system::error_code ec;
    if (!panel::serveTLS(panelPort, settings.release(), gateDecision, secureHeaders, ec)) {
        logs::logf("The panel couldn't start on port %d (%v). The relay still works", panelPort, ec);
        return;
    }
    logs::logf("Panel: https://<this server's address>:%d (password in %s)", panelPort, passwordFile);
    // The owner compares it with what the browser shows before typing the
    // password: the certificate is new at every start.
    if (!panelGate.certNote.empty()) logs::logText(panelGate.certNote);
}
}  // namespace server
