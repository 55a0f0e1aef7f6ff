// Whole-file reads and writes and directory creation for the password file
// and the installer. Errors come back as the system's text, like
// "open /var/lib/vantorel-relay/panel-password: Permission denied".
#pragma once
#include "server/failure.hpp"

#include <string>
#include <string_view>
#include <sys/types.h>

namespace server {
failure readWhole(const std::string& path, std::string& out);
// Writes data to path, creating it with mode when it is missing. An
// existing file is truncated and keeps its mode unless forceMode is set.
failure writeWhole(const std::string& path, std::string_view data, mode_t mode, bool forceMode);
// Creates path and any missing parents, each with mode (less the umask).
failure mkdirAll(const std::string& path, mode_t mode);
}  // namespace server
