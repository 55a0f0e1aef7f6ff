// Starting another program without a shell.
#include "common/spawn.hpp"
#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>

// Starts a child with standard input and error on /dev/null, by listing file actions that it
// carries out in that order before the program runs.
extern char** environ;

namespace net {
int spawnQuiet(char* const* argv, pid_t& pid, int out) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (out >= 0) posix_spawn_file_actions_adddup2(&fa, out, 1);
    else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
#ifdef __GLIBC__
    // Comes last because out may itself be 3 or higher.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc;
}
}  // namespace net
#endif
