// For the test host only: started as the hardware-codec check's child with
// TW_TEST_FD_LIST naming a file, it writes the numbers of its open descriptors there, one a
// line, before anything of the program runs.
#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// The environment variable that names the output file.
constexpr const char* kFdListEnv = "TW_TEST_FD_LIST";

bool started_as_hwcodec_check() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string program, first, second;
    std::getline(in, program, '\0');
    std::getline(in, first, '\0');
    const bool more = static_cast<bool>(std::getline(in, second, '\0'));
    return first == "--check-hwcodec-config" && !more;
}

void write_descriptor_list(const char* path) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return;
    const int own = ::dirfd(dir);
    std::string list;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        if (std::atoi(entry->d_name) == own) continue;
        list += entry->d_name;
        list += '\n';
    }
    ::closedir(dir);
    std::ofstream(path) << list;
}

[[maybe_unused]] const bool descriptors_listed = [] {
    const char* path = std::getenv(kFdListEnv);
    if (path == nullptr || !started_as_hwcodec_check()) return false;
    write_descriptor_list(path);
    return true;
}();

}  // namespace
