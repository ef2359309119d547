// Peer processes for IPC server tests.
#include "support/ipc_peer.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qel::test {

int run_ipc_peer(const std::string& socket_path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return kPeerConnectFailed;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for a terminating zero, which the zeroed `addr` supplies after the
    // copy. A path that fills the whole array is refused.
    if (socket_path.size() >= sizeof(addr.sun_path)) return kPeerConnectFailed;
    std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return kPeerConnectFailed;
    const char byte = 'x';
    // Without MSG_NOSIGNAL, a server that has already closed would kill this process with SIGPIPE,
    // and the parent would see -1 instead of kPeerReset.
    if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) return kPeerReset;
    char buffer[64];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n > 0) return kPeerGotData;
        if (n == 0) return kPeerClosed;
        if (errno == EINTR) continue;
        return kPeerReset;
    }
}

// Has to run early in main, before the test framework starts. `_exit` skips exit handlers and
// static destructors, so the status is exactly the peer's result.
void run_ipc_peer_role_if_requested() {
    const char* path = std::getenv(kPeerEnv);
    if (path == nullptr) return;
    ::_exit(run_ipc_peer(path));
}

pid_t spawn_forked_peer(const std::string& socket_path, std::optional<uid_t> drop_to) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // Groups go first, because after setuid the process may no longer change them. Status 99 is
    // none of the peer results, so a failed drop stands out; 98 does the same for a failed exec
    // below.
    if (drop_to) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(*drop_to) != 0 || ::setuid(*drop_to) != 0) ::_exit(99);
    }
    ::_exit(run_ipc_peer(socket_path));
}

pid_t spawn_exec_peer(const std::string& executable, const std::string& socket_path) {
    // Everything the child needs is prepared before fork: the child of a threaded process may
    // only make async-signal-safe calls.
    std::string env_entry = std::string(kPeerEnv) + "=" + socket_path;
    // The vector holds pointers into `environ` and `env_entry`, which must both stay unchanged
    // until execve has read them.
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(env_entry.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(executable.c_str()), nullptr};
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::execve(executable.c_str(), argv, envp.data());
    ::_exit(98);
}

int wait_exit_status(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        // A signal to the parent may interrupt the wait, so EINTR retries. A child killed by a
        // signal gives -1, like a failed wait.
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string test_binary_path() {
    char resolved[PATH_MAX];
    if (::realpath("/proc/self/exe", resolved) == nullptr) return {};
    return resolved;
}

bool has_sys_ptrace() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) == 0) {
            // Skips the 7 characters of "CapEff:" and parses the hexadecimal mask; strtoull passes
            // over the tab. A mask of 0x80000 has bit 19 set and gives true.
            const unsigned long long caps = std::strtoull(line.c_str() + 7, nullptr, 16);
            return (caps >> 19) & 1u;  // CAP_SYS_PTRACE
        }
    }
    return false;
}

}  // namespace qel::test
