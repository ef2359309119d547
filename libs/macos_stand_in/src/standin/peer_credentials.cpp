// The peer-credentials installer, the queries through the backend in use, and the running
// executable's path as it was at start.
#include "standin/peer_credentials.hpp"

#include <mutex>
#include <string>

#include "standin/backend_slot.hpp"

namespace standin {

namespace {

constinit BackendSlot<PeerCredentials> slot{&platform_peer_credentials};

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
    ExePath own;
    own.error = peer_credentials().executable_path(own.path);
    return own;
}

// Read at the first call (under `exe_mutex`), then kept: the executable this process started.
const ExePath& remembered_exe() {
    static const ExePath own = read_own_exe();
    return own;
}

}  // namespace

PeerCredentials& peer_credentials() { return slot.get(); }

PeerCredentials* install_peer_credentials(PeerCredentials* backend) { return slot.install(backend); }

int local_peer_pid(int fd, std::int32_t* pid) { return peer_credentials().local_peer_pid(fd, pid); }

int get_peer_eid(int fd, std::uint32_t* uid, std::uint32_t* gid) {
    return peer_credentials().get_peer_eid(fd, uid, gid);
}

int proc_pidpath(std::int32_t pid, void* buffer, std::uint32_t size) {
    return peer_credentials().proc_pidpath(pid, buffer, size);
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
