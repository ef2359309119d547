// The names of signals.
#pragma once

#include <optional>
#include <string>

namespace standin {

// The abbreviated name of signal `sig` without "SIG" ("KILL" for SIGKILL); none for a number
// that names no signal. Linux has sigabbrev_np; macOS has sys_signame (in lower case there).
std::optional<std::string> signal_abbreviation(int sig);

}  // namespace standin
