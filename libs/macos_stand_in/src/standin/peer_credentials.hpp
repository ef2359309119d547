// Peer credentials of a connected local socket and executable paths of processes, through
// the backend in use. Stands in for LOCAL_PEERPID, getpeereid and proc_pidpath; on Linux these
// come from SO_PEERCRED and /proc/PID/exe.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace standin {

// The queries that read the system's state, as one interface a macOS backend fills
// (LOCAL_PEERPID, getpeereid, proc_pidpath, and the running executable's path).
class PeerCredentials {
public:
    virtual ~PeerCredentials() = default;
    virtual int local_peer_pid(int fd, std::int32_t* pid) = 0;
    virtual int get_peer_eid(int fd, std::uint32_t* uid, std::uint32_t* gid) = 0;
    virtual int proc_pidpath(std::int32_t pid, void* buffer, std::uint32_t size) = 0;
    // The path of the running executable as it was at start (not canonicalised); see
    // current_executable_path.
    virtual std::error_code current_executable_path(std::string& out) = 0;
};

// This platform's backend (defined in the platform folder): SO_PEERCRED and /proc on Linux.
PeerCredentials& platform_peer_credentials();

// The backend in use: the installed one, else this platform's.
PeerCredentials& peer_credentials();
// Installs a backend (nullptr goes back to this platform's) and gives the one it replaces; it
// must outlive its use.
PeerCredentials* install_peer_credentials(PeerCredentials* backend);

// Process id of the peer of a connected Unix-domain socket. Returns 0 and fills `pid`, or -1
// with errno set, like getsockopt.
int local_peer_pid(int fd, std::int32_t* pid);

// User and group id of the peer of a connected Unix-domain socket, taken when the peer
// connected or listened. Returns 0 on success, or -1 with errno set, like getpeereid.
int get_peer_eid(int fd, std::uint32_t* uid, std::uint32_t* gid);

// Writes the executable path of process `pid` into `buffer` (not NUL-terminated when it fills
// the buffer). Returns the number of bytes written, or 0 or less on failure, like proc_pidpath.
int proc_pidpath(std::int32_t pid, void* buffer, std::uint32_t size);

// Reads the path of the running executable now and keeps it for `current_executable_path`.
// Called once at program start, before anything serves: on Linux the system's answer turns
// into "PATH (deleted)" once the file is replaced in place (as an upgrade does), while the
// launch path is what the process is. Later calls change nothing.
void remember_current_executable_path();

// The path of the running executable as it was at start (not canonicalised). Without an
// earlier `remember_current_executable_path`, the first call reads and keeps it.
std::error_code current_executable_path(std::string& out);

}  // namespace standin
