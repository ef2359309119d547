// Linux forms of the peer-credential and process-path queries: SO_PEERCRED and /proc.
#include "standin/peer_credentials.hpp"

#include <cerrno>
#include <string>

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace standin {

namespace {

// The first size tried for the running executable's path; doubled until the path fits.
constexpr std::size_t kFirstPathBuffer = 4096;

bool peer_cred(int fd, ucred& cred) {
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    // The kernel writes back the length it filled in. A different length means cred is not the
    // expected record, and since getsockopt itself succeeded, errno has to be set here.
    if (len != sizeof(cred)) {
        errno = EINVAL;
        return false;
    }
    return true;
}

class LinuxPeerCredentials final : public PeerCredentials {
public:
    // On failure pid is left untouched and errno comes from peer_cred.
    int local_peer_pid(int fd, std::int32_t* pid) override {
        ucred cred{};
        if (!peer_cred(fd, cred)) return -1;
        *pid = static_cast<std::int32_t>(cred.pid);
        return 0;
    }

    int get_peer_eid(int fd, std::uint32_t* uid, std::uint32_t* gid) override {
        ucred cred{};
        if (!peer_cred(fd, cred)) return -1;
        *uid = cred.uid;
        *gid = cred.gid;
        return 0;
    }

    int proc_pidpath(std::int32_t pid, void* buffer, std::uint32_t size) override {
        // No system call has run yet, so errno is set by hand; failure is 0 here, not -1 as in the
        // two credential queries.
        if (pid <= 0 || size == 0) {
            errno = EINVAL;
            return 0;
        }
        const std::string link = "/proc/" + std::to_string(pid) + "/exe";
        // readlink adds no NUL and cuts a long path without an error, so a result equal to size
        // may be incomplete.
        ssize_t n = readlink(link.c_str(), static_cast<char*>(buffer), size);
        if (n <= 0) return 0;
        return static_cast<int>(n);
    }

    std::error_code current_executable_path(std::string& out) override {
        // Read at the first call, then kept: the executable this process started from.
        static const ExePath own = read_own_exe();
        // A failed first read is kept as well: later calls return the same error and leave out
        // unchanged.
        if (own.error) return own.error;
        out = own.path;
        return {};
    }

private:
    struct ExePath {
        std::string path;
        std::error_code error;
    };

    static ExePath read_own_exe() {
        std::string buffer(kFirstPathBuffer, '\0');
        for (;;) {
            const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
            if (n < 0) return {{}, std::error_code(errno, std::generic_category())};
            // Only a result shorter than the buffer is known to be whole. 4095 bytes in 4096 are
            // accepted, while 4096 may be a cut path, so the read is repeated with 8192.
            if (static_cast<std::size_t>(n) < buffer.size()) {
                buffer.resize(static_cast<std::size_t>(n));
                return {std::move(buffer), {}};
            }
            buffer.resize(buffer.size() * 2);
        }
    }
};

}  // namespace

PeerCredentials& platform_peer_credentials() {
    // Never deleted, so the backend stays usable while static objects are destroyed at exit.
    static PeerCredentials* const backend = new LinuxPeerCredentials();
    return *backend;
}

}  // namespace standin
