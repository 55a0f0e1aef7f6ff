// Server mode: the HTTPS panel behind its sign-in gate, the panel password,
// and the password, install and uninstall subcommands.
#pragma once
#include "panel/router.hpp"

#include <span>
#include <string>
#include <string_view>

namespace carry {
struct part;
}

namespace server {
// What the subcommands work with: the values at start, whatever the
// arguments after the subcommand say.
struct where {
    std::string passwordFile;
    int panelPort = 0;
};
// Runs the subcommand named by the first argument, if it names one; true
// when it ran (the caller then exits with status 0).
bool subcommand(std::span<const std::string_view> args, const where& at);

using panel::handler;
// Settles the panel password, makes the certificate and serves router over
// HTTPS on all interfaces at panelPort behind the sign-in gate. Returns
// once the serve task runs, or after logging why the panel cannot start;
// passwordFile is named in the log.
void startServerPanel(handler router, int panelPort, const std::string& passwordFile);

// Server mode's part of an upgrade in place.
carry::part carryPart();

// The panel password from the password file at path; when the file is
// missing, unreadable or too short, a new one, saved there if that works.
std::string loadOrMakePassword(const std::string& path);

// The file of the token that lets a scraper read /metrics: beside the
// password file.
std::string tokenFileBeside(const std::string& passwordFile);
// The metrics token from the file at path; when the file is missing,
// unreadable or too short, a new one, saved there (mode 0600) if that works.
std::string loadOrMakeToken(const std::string& path);
}  // namespace server
