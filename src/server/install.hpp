// The service installer's pieces that tests read: the unit file and the
// command runner.
#pragma once
#include "server/files.hpp"
#include "server/server.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace server {
// The systemd unit that runs the installed program in server mode.
extern const std::string_view unitFile;

// Runs a program found on PATH (or, when it is not there, in /usr/sbin,
// /usr/bin, /sbin or /bin) with exactly these arguments (argv[0] is its
// name), standard input, output and error on /dev/null, and waits for it.
// No value when it started and exited with status 0.
failure runCommand(const std::vector<std::string>& argv);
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
