// The running process's arguments from /proc/self/cmdline, NUL-separated as the kernel keeps them.
#include "standin/process_arguments.hpp"

#include <fstream>

namespace standin {

std::string first_process_argument() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string arg;
    if (in) std::getline(in, arg, '\0');
    return arg;
}

}  // namespace standin
