// Server mode: the password, install and uninstall subcommands.
#pragma once
#include <span>
#include <string_view>

namespace server {
// Runs the subcommand named by the first argument, if it names one; true
// when it ran (the caller then exits with status 0).
bool subcommand(std::span<const std::string_view> args);
}  // namespace server
