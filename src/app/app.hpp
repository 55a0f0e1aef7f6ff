// The application shell: start-up, the accept loop, fatal and the browser.
#pragma once
#include "app/run.hpp"
#include "common/io.hpp"

#include <string>
#include <string_view>

namespace app {
inline constexpr int perHostMax = 24;  // running connection tasks per remote host

[[noreturn]] void fatal(std::string_view message);
void openBrowser(const std::string& url);
// Accepts relay connections for ever.
io::awaitable<void> acceptLoop(io::tcp::acceptor& a);
}  // namespace app
