// Starting another program without a shell.
#pragma once
#ifndef _WIN32
#include <sys/types.h>

namespace net {
// Starts argv[0], found on the search path, with exactly the arguments in
// argv (ending in a null pointer), its standard input, output and error on
// /dev/null (its output on out instead, when out is not -1) and none of
// this process's other descriptors. Returns 0 and the child's pid, or the
// error number when it could not be started.
int spawnQuiet(char* const* argv, pid_t& pid, int out = -1);
}  // namespace net
#endif
