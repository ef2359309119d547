// The Linux process list: process ids and their details from /proc.
#include "standin/process_list.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace standin::platform {

namespace {

// Whole content of a /proc file; empty when it cannot be read (the process may have ended).
// Plain reads: a stream would throw when the kernel fails a read with ESRCH.
std::string read_small_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        // End of file and a failed read both stop here, keeping whatever was read before.
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace

// The caller sets info.pid first. The files are read one after another, so a process that ends
// midway can leave some fields filled and others at their earlier values.
void read_process(ProcessInfo& info) {
    const std::string base = "/proc/" + std::to_string(info.pid) + "/";
    std::string comm = read_small_file(base + "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    info.name = std::move(comm);

    std::string cmdline = read_small_file(base + "cmdline");
    std::size_t start = 0;
    // Arguments end in NUL: for "a\0b\0" the pieces start at 0 and 2, then start is 4, the size,
    // and no empty argument is added at the end. An empty argument between two NULs is kept.
    while (start < cmdline.size()) {
        std::size_t end = cmdline.find('\0', start);
        if (end == std::string::npos) end = cmdline.size();
        info.args.emplace_back(cmdline, start, end - start);
        start = end + 1;
    }

    std::string exe(4096, '\0');
    ssize_t n = readlink((base + "exe").c_str(), exe.data(), exe.size());
    // The link may be unreadable, for instance for a kernel thread or another user's process;
    // info.exe then stays as it was.
    if (n > 0) {
        exe.resize(static_cast<std::size_t>(n));
        info.exe = std::move(exe);
    }

    std::istringstream status(read_small_file(base + "status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) == 0) {
            char* end = nullptr;
            // The line lists several ids and strtoul stops after the first, the real uid:
            // "Uid:\t1000\t0" gives 1000.
            unsigned long uid = std::strtoul(line.c_str() + 4, &end, 10);
            if (end != line.c_str() + 4) info.uid = static_cast<std::uint32_t>(uid);
            break;
        }
    }
}

std::vector<std::int32_t> process_ids() {
    std::vector<std::int32_t> pids;
    DIR* dir = opendir("/proc");
    if (dir == nullptr) return pids;
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        // Skips entries such as "self", and also the leading blanks and signs that strtol would
        // accept.
        if (*name < '1' || *name > '9') continue;
        char* end = nullptr;
        long pid = std::strtol(name, &end, 10);
        // The whole name must be a number that fits in 32 bits, so "12ab" is skipped.
        if (*end == '\0' && pid > 0 && pid <= INT32_MAX) pids.push_back(static_cast<std::int32_t>(pid));
    }
    closedir(dir);
    // ProcessList::load keeps this order, and the binary search in ProcessList::find depends on
    // it.
    std::sort(pids.begin(), pids.end());
    return pids;
}

}  // namespace standin::platform
