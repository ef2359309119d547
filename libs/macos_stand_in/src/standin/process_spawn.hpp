// Starting a program as a child that inherits only standard input, output and error: the
// service's sockets, listener and log files never reach it. Linux closes the rest with a spawn
// file action; macOS has the spawn attribute POSIX_SPAWN_CLOEXEC_DEFAULT for the same.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace standin {

// Starts `path` (no search of PATH) with `args` (program name first) and the environment of
// this process, every descriptor from 3 up closed in the child. 0 and `pid` set, or an errno.
int spawn_with_standard_descriptors(pid_t& pid, const std::string& path, const std::vector<std::string>& args);

}  // namespace standin
