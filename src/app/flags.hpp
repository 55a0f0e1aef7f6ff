// The command line's flags (subcommands are looked at before these).
#pragma once
#include "app/ports.hpp"

#include <span>
#include <string>
#include <string_view>

namespace app {
struct flags {
    int relayPort = defaultRelayPort;
    int panelPort = defaultPanelPort;
    bool serverMode = false;
    std::string passwordFile;  // set from the default by the caller
    bool routerCheck = true;
    bool openBrowser = true;
    // Server mode: one relay of a fleet (empty when none was given), and the
    // proxies whose connections begin with the client's address.
    std::string fleet, nodeAddress, fleetKeyFile;
    std::string proxyFrom;
    bool fleetAsked = false;  // any of the three fleet flags, even empty
    bool proxyAsked = false;
    // "--version" or "--help" (the first of them given): print and exit, no
    // relay started.
    enum class ask { run, version, help } asked = ask::run;
    // "--handover=FD": take over the running relay that started this
    // process, through the channel on descriptor FD (-1: start afresh).
    int handoverFd = -1;
};

// The command line as --help prints it.
extern const std::string_view helpText;

inline constexpr std::string_view handoverFlag = "--handover=";

// Applies every argument in order; unknown ones are ignored.
flags parseFlags(std::span<const std::string_view> args, std::string defaultPasswordFile);
// A port number argument: optional sign, digits, value 1..65534; 0 when not.
int portArg(std::string_view a);
}  // namespace app
