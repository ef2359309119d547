// The arguments the running process was started with, as the system keeps them.
#pragma once

#include <string>

namespace standin {

// The first argument (the program as it was started); empty when it cannot be read. Linux
// reads /proc/self/cmdline; macOS has _NSGetArgv.
std::string first_process_argument();

}  // namespace standin
