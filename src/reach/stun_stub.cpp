// Stand-in for the STUN probe until the real one is merged: no address.
#include "reach/reach.hpp"

namespace reach {
io::awaitable<std::string> stunPublicIP() { co_return std::string(); }
}  // namespace reach
