// Why a step of server mode or the installer failed.
#pragma once
#include <optional>
#include <string>

namespace server {
// An error's text for people; no value means success. Read it as
//     if (auto e = step()) report(*e);
// A function whose answer is only yes or no returns bool instead.
using failure = std::optional<std::string>;
}  // namespace server
