// Upgrade in place: a new version of the program takes over the running
// relay with every game, pipe, byte, session and count it holds, and no
// player notices (Linux only).
//
// The running relay, asked (the signal USR2), starts the program file at
// the path it was started from, read afresh, so that a file replaced since
// is the new version: with the relay's own arguments and --handover=3, fd 3
// being one end of a private socket pair. While the successor starts, this
// relay keeps serving. Then every thread of the process stops between two
// steps (the freeze), each subsystem writes its part, and the parts go over
// the channel with their descriptors; the successor reads and adopts them
// all without touching a connection and says it is ready; the service
// manager, where there is one, is told the new main process; this relay
// lets go (it closes its copies of everything, so no socket of its own
// outlives the handover) and exits, and the successor serves on: its pipes
// at once, the rest once the old relay's copies are closed.
// Until the successor's ready, nothing has been given up: any failure (the
// successor ends, is killed, hangs past a limit, refuses the state) leaves
// this relay running everything, with one log line that says why.
#pragma once
#include "common/carry.hpp"
#include "upgrade/channel.hpp"

#include <memory>
#include <string>
#include <vector>

namespace upgrade {
// The running relay: hands over to program (run with args) on a thread of
// its own, unless a handover is under way already, which is only logged.
// requested is when it was asked for.
void begin(carry::parts parts, std::string program, std::vector<std::string> args, clock::time_point requested);
// The relay is stopping: a successor started and not yet in charge is ended.
void abandon();

// The successor's side, step by step; at any step that fails it tells the
// old relay why (or prints it, when no relay handed over) and ends the
// process with status 1, leaving the old relay as it was.
class successor {
public:
    // The channel of --handover=fd, from the relay that started this process.
    explicit successor(int fd);
    // Receives the state and reads every part.
    void receive(const carry::parts& parts);
    // Makes every part's live state; the connections are not touched yet.
    void adopt(const carry::parts& parts);
    // Tells the old relay it holds everything; once it has let go, starts
    // every part's go, and returns when the old relay's copies of the
    // descriptors are all closed.
    void ready(const carry::parts& parts);
    // Starts every part.
    void resume(const carry::parts& parts);

    // Tells the old relay why this process cannot take over, and ends it.
    [[noreturn]] void refuse(const std::string& why);

    // When the old relay was asked to hand over and when it stopped to, and
    // its version.
    clock::time_point requested{}, frozen{};
    std::string from;

private:
    channel ch_;
    std::unique_ptr<carry::inFds> fds_;
    std::vector<bool> loaded_;
};

// The message of the first line a successor (or a relay started with
// --handover by hand) prints when there is no relay to take over from.
std::string noRelayText(const std::string& why);
}  // namespace upgrade
