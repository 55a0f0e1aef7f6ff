// The program as main runs it. Nothing of the I/O library comes in here.
#pragma once

namespace app {
// Runs the program with main's arguments; returns the exit status.
int run(int argc, char** argv);
}  // namespace app
