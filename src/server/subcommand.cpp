// The first argument, offered to the subcommands before anything else runs.
#include "server/install.hpp"
#include "server/server.hpp"

namespace server {
bool subcommand(std::span<const std::string_view> args) {
    if (args.empty()) return false;
    if (args[0] == "password") printPassword();
    else if (args[0] == "install") install();
    else if (args[0] == "uninstall") uninstall();
    else return false;
    return true;
}
}  // namespace server
