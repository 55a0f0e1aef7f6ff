// Messages to the service manager over $NOTIFY_SOCKET (systemd's notify
// protocol, written by hand: one datagram of NAME=value lines). Without
// the variable, as outside a service, nothing is sent.
#pragma once
#include <chrono>
#include <string_view>

namespace upgrade {
// True when a service manager listens.
bool managed();
// Sends the lines; false when there is no manager or the send failed.
bool notify(std::string_view lines);
// Waits until the manager has handled every message sent before this one
// (a pipe that it closes once it has); false when it has not within limit.
bool notifyBarrier(std::chrono::milliseconds limit);
}  // namespace upgrade
