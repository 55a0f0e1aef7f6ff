// Subcommands.
#include "server/server.hpp"

namespace server {
bool subcommand(std::span<const std::string_view>) { return false; }
}  // namespace server
