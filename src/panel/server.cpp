// Panel server.
#include "panel/panel.hpp"

namespace panel {
// The panel arrives with its own change; until then the relay runs without.
void startPanel() {}
}  // namespace panel
