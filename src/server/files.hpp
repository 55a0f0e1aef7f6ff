// Whole-file reads and writes and directory creation for the password file
// and the installer. Errors come back as the system's text, like
// "open /var/lib/vantorel-relay/panel-password: Permission denied".
#pragma once
#include "server/failure.hpp"

#include <string>
#include <string_view>
#include <sys/types.h>

namespace server {
// The whole file at path in out. On failure err, when given, gets the
// system's error number (ENOENT: no such file).
failure readWhole(const std::string& path, std::string& out, int* err = nullptr);
// Writes data to path, creating it with mode when it is missing. An
// existing file is truncated and keeps its mode unless forceMode is set.
failure writeWhole(const std::string& path, std::string_view data, mode_t mode, bool forceMode);
// Writes data to a new file beside path (path + ".new", made with mode and
// never readable by more than mode allows) and renames it over path, so
// that path holds either what it held or all of data.
failure replaceWhole(const std::string& path, std::string_view data, mode_t mode);
// Creates path and any missing parents, each with mode (less the umask).
failure mkdirAll(const std::string& path, mode_t mode);
}  // namespace server
