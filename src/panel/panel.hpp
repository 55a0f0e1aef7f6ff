// The control panel: HTTP on 127.0.0.1 at the panel port (desktop mode).
#pragma once

namespace panel {
// Starts serving the panel in the background; a panel that cannot start is
// reported in the log and the relay goes on.
void startPanel();
}  // namespace panel
