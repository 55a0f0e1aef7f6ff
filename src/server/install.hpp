// The service installer's pieces that tests read: the unit file and the
// command runner.
#pragma once
#include "server/files.hpp"
#include "server/server.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace server {
// The systemd unit that runs the installed program in server mode.
extern const std::string_view unitFile;
// What marks a unit whose "systemctl reload" upgrades the relay in place:
// a unit without it runs a relay that cannot.
extern const std::string_view reloadKey;

// What "systemctl show" says of the service.
struct serviceState {
    long mainPid = 0;
    std::string status;  // the relay's latest status line
};
serviceState parseShow(std::string_view out);
// The outcome of an upgrade in place as the service's state shows it after
// before: none while it is under way; else whether it took over, and the
// games it kept or why it failed.
struct upgradeOutcome {
    bool done = false;
    std::string games;  // kept, as the status says
    std::string why;    // when it failed
};
std::optional<upgradeOutcome> judgeUpgrade(const serviceState& before, const serviceState& now);

// Runs a program found on PATH (or, when it is not there, in /usr/sbin,
// /usr/bin, /sbin or /bin) with exactly these arguments (argv[0] is its
// name), standard input, output and error on /dev/null, and waits for it.
// No value when it started and exited with status 0.
failure runCommand(const std::vector<std::string>& argv);
// The same, keeping what the command writes on its standard output in out.
failure runCommand(const std::vector<std::string>& argv, std::string& out);
// The same for a command that answers a question by its exit status ("id
// USER", "systemctl is-active"): true when it exited with status 0.
bool commandSucceeds(const std::vector<std::string>& argv);

// Prints "Couldn't <what>: <error>" and exits with status 1 when err holds
// an error; does nothing otherwise.
void must(const failure& err, std::string_view what);

// extra: the arguments after "install", which it refuses.
void install(const where& at, std::span<const std::string_view> extra);
void uninstall();
// The password subcommand: prints the password or exits with status 1.
void printPassword(const std::string& passwordFile);
// The metrics-token subcommand: prints the token alone on its line, ready
// for a scraper's credentials file, or exits with status 1.
void printToken(const std::string& tokenFile);
}  // namespace server
