// The first argument, offered to the subcommands before anything else runs.
#include "server/install.hpp"
#include "server/server.hpp"

namespace server {
bool subcommand(std::span<const std::string_view> args, const where& at) {
    if (args.empty()) return false;
    if (args[0] == "password") printPassword(at.passwordFile);
    else if (args[0] == "metrics-token") printToken(tokenFileBeside(at.passwordFile));
    else if (args[0] == "install") install(at, args.subspan(1));
    else if (args[0] == "uninstall") uninstall();
    else return false;
    return true;
}
}  // namespace server
