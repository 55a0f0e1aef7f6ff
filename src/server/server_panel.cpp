// Server mode's panel: the password settled, the certificate kept or made,
// and the router handed to the panel's HTTPS listener behind the sign-in
// gate.
#include "server/server.hpp"

#include "common/log.hpp"
#include "common/net.hpp"
#include "common/repeats.hpp"
#include "panel/panel.hpp"
#include "server/cert.hpp"
#include "server/signin.hpp"

#include <filesystem>

namespace server {
namespace {
gate panelGate;
handler next = nullptr;
// Each host's wrong passwords and metrics tokens are logged until its
// lockout; beyond a few hosts at once (many addresses trying), they are
// summed.
logs::repeats wrongPasswords({"wrong panel passwords", "wrong panel password", static_cast<int>(maxFails) + 1, 8, true,
                              logs::level::warning});
logs::repeats wrongTokens({"wrong metrics tokens", "wrong metrics token", static_cast<int>(maxFails) + 1, 8, true,
                           logs::level::warning});

panel::decision gateDecision(const panel::request& req, std::string_view peer) {
    gateReply d = passwordGate(panelGate, req, peer, next);
    panel::decision out;
    out.res = std::move(d.res);
    out.live = d.signedIn;
    if (d.wrongPassword || d.wrongToken) {
        // A wrong password or token holds back its own reply only.
        out.holdBack = wrongWait;
        const char* line = d.wrongToken ? "Panel: wrong metrics token from %s" : "Panel: wrong password from %s";
        logs::repeats* kind = d.wrongToken ? &wrongTokens : &wrongPasswords;
        out.afterHold = [line, kind, host = std::move(d.host)] {
            if (kind->note(net::limitKey(host))) logs::warnf(line, logs::mask(host));
        };
    }
    return out;
}

// Which certificate the panel shows, and whether the owner must compare its
// fingerprint again: a new one after a kept one is worth a look.
void logCertificate(const certStory& c) {
    if (c.kept) {
        logs::logf("Panel certificate: the one kept in %s, valid until %s", c.dir, c.until);
    } else if (!c.notKept.empty()) {
        const std::string why = c.firstOne ? "it" : "the kept one " + c.whyNew + " and the new one";
        logs::warnf("Panel certificate: a new one for this run only, since %s couldn't be kept in %s (%s); browsers "
                    "will meet another one after a restart",
                    why, c.dir, c.notKept);
    } else if (c.firstOne) {
        logs::logf("Panel certificate: a new one, kept in %s for the next starts", c.dir);
    } else {
        logs::warnf("Panel certificate: a new one, since the kept one %s; kept in %s for the next starts", c.whyNew,
                    c.dir);
    }
}
}  // namespace

void startServerPanel(handler router, int panelPort, const std::string& passwordFile) {
    // The password first, so that its file exists even when the panel
    // cannot start.
    panelGate.panelPassword = loadOrMakePassword(passwordFile);
    panelGate.metricsToken = loadOrMakeToken(tokenFileBeside(passwordFile));
    tlsSettings settings;
    certStory story;
    // The key and certificate live beside the password, in the data directory.
    if (auto e = selfSignedTLS(std::filesystem::path(passwordFile).parent_path().string(), settings, story)) {
        logs::errorf("The panel couldn't start (%v). The relay still works", *e);
        return;
    }
    std::string fp = fingerprint(settings.get());
    if (!fp.empty()) panelGate.certNote = "Panel certificate SHA-256 fingerprint: " + fp;
    next = router;
    boost::system::error_code ec;
    if (!panel::serveTLS(panelPort, settings.release(), gateDecision, secureHeaders, ec)) {
        logs::errorf("The panel couldn't start on port %d (%v). The relay still works", panelPort, ec);
        return;
    }
    logs::logf("Panel: https://<this server's address>:%d (password in %s)", panelPort, passwordFile);
    logCertificate(story);
    // The owner compares it with what the browser shows before typing the
    // password.
    if (!panelGate.certNote.empty()) logs::logText(panelGate.certNote);
}
}  // namespace server
