// The relay's ports: the default, and the panel's place beside it.
#pragma once

namespace app {
inline constexpr int defaultRelayPort = 47620;
inline constexpr int maxRelayPort = 65534;  // the panel needs the port after it
// The panel listens on the port after the relay's.
constexpr int panelPortOf(int relayPort) { return relayPort + 1; }
inline constexpr int defaultPanelPort = panelPortOf(defaultRelayPort);
}  // namespace app
