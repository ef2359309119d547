// Linux forms of the peer-credential and process-path queries: SO_PEERCRED and /proc.
#include "standin/peer_credentials.hpp"

#include <cerrno>
#include <mutex>
#include <string>

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace standin {

namespace {

bool peer_cred(int fd, ucred& cred) {
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    if (len != sizeof(cred)) {
        errno = EINVAL;
        return false;
    }
    return true;
}

std::mutex& exe_mutex() {
    static std::mutex m;
    return m;
}

std::string& injected_exe() {
    static std::string p;
    return p;
}

struct ExePath {
    std::string path;
    std::error_code error;
};

ExePath read_own_exe() {
    std::string buffer(4096, '\0');
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return {{}, std::error_code(errno, std::generic_category())};
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            return {std::move(buffer), {}};
        }
        buffer.resize(buffer.size() * 2);
    }
}

// Read at the first call (under `exe_mutex`), then kept: the executable this process started.
const ExePath& remembered_exe() {
    static const ExePath own = read_own_exe();
    return own;
}

}  // namespace

int local_peer_pid(int fd, std::int32_t* pid) {
    ucred cred{};
    if (!peer_cred(fd, cred)) return -1;
    *pid = static_cast<std::int32_t>(cred.pid);
    return 0;
}

int get_peer_eid(int fd, std::uint32_t* uid, std::uint32_t* gid) {
    ucred cred{};
    if (!peer_cred(fd, cred)) return -1;
    *uid = cred.uid;
    *gid = cred.gid;
    return 0;
}

int proc_pidpath(std::int32_t pid, void* buffer, std::uint32_t size) {
    if (pid <= 0 || size == 0) {
        errno = EINVAL;
        return 0;
    }
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = readlink(link.c_str(), static_cast<char*>(buffer), size);
    if (n <= 0) return 0;
    return static_cast<int>(n);
}

void remember_current_executable_path() {
    std::lock_guard lock(exe_mutex());
    remembered_exe();
}

std::error_code current_executable_path(std::string& out) {
    std::lock_guard lock(exe_mutex());
    if (!injected_exe().empty()) {
        out = injected_exe();
        return {};
    }
    const ExePath& own = remembered_exe();
    if (own.error) return own.error;
    out = own.path;
    return {};
}

namespace testing {

void set_current_executable_path(std::string path) {
    std::lock_guard lock(exe_mutex());
    injected_exe() = std::move(path);
}

}  // namespace testing

}  // namespace standin
