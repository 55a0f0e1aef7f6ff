// Server mode's panel: the password settled, the certificate kept or made,
// and the router handed to the panel's HTTPS listener behind the sign-in
// gate. Or, in a relay that took over from another, all of these as they
// were there.
#include "server/server.hpp"

#include "common/log.hpp"
#include "common/net.hpp"
#include "common/repeats.hpp"
#include "panel/panel.hpp"
#include "server/cert.hpp"
#include "server/panel_state.hpp"
#include "server/signin.hpp"

#include <openssl/ssl.h>

#include <filesystem>

namespace server {
namespace {
gate panelGate;
handler next = nullptr;
tlsSettings serving;  // a reference to the listener's TLS context, for a handover
std::optional<carriedPanel> carried;  // what a handover brought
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

// Serves router with settings; false with ec set when the port cannot be
// opened.
bool serve(handler router, int panelPort, tlsSettings settings, boost::system::error_code& ec) {
    std::string fp = fingerprint(settings.get());
    if (!fp.empty()) panelGate.certNote = "Panel certificate SHA-256 fingerprint: " + fp;
    next = router;
    SSL_CTX_up_ref(settings.get());
    serving.reset(settings.get());
    if (panel::serveTLS(panelPort, settings.release(), gateDecision, secureHeaders, ec)) return true;
    serving.reset();
    return false;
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

gate& panelGateState() { return panelGate; }
ssl_ctx_st* panelTLS() { return serving.get(); }
void carryPanel(carriedPanel p) { carried = std::move(p); }

std::optional<carriedPanel> takeCarriedPanel() {
    std::optional<carriedPanel> p = std::move(carried);
    carried.reset();
    return p;
}

void startServerPanel(handler router, int panelPort, const std::string& passwordFile) {
    boost::system::error_code ec;
    if (auto was = takeCarriedPanel()) {
        // As the relay that handed over left it: the same password, the same
        // certificate, the owner still signed in. Its lines are in the log.
        panelGate.panelPassword = std::move(was->password);
        // A relay of a version without metrics leaves the token to its file.
        panelGate.metricsToken = was->metricsToken.empty() ? loadOrMakeToken(tokenFileBeside(passwordFile))
                                                           : std::move(was->metricsToken);
        panelGate.sessions = std::move(was->sessions);
        panelGate.fails = std::move(was->fails);
        panelGate.sweepAt = was->sweepAt;
        if (!serve(router, panelPort, std::move(was->tls), ec))
            logs::errorf("The panel couldn't start on port %d (%v). The relay still works", panelPort, ec);
        return;
    }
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
    if (!serve(router, panelPort, std::move(settings), ec)) {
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
