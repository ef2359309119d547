// The peer-credentials installer and the queries through the backend in use.
#include "standin/peer_credentials.hpp"

#include "standin/backend_slot.hpp"

namespace standin {

namespace {

// Queries go to whichever backend the slot holds, starting with this platform's, so an install
// changes what later calls reach; constinit has the slot ready before any dynamic initialisation
// runs.
constinit BackendSlot<PeerCredentials> slot{&platform_peer_credentials};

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

// Asks the platform's backend directly, so its path is read even while another backend is
// installed. The error is dropped here.
void remember_current_executable_path() {
    std::string ignored;
    (void)platform_peer_credentials().current_executable_path(ignored);
}

std::error_code current_executable_path(std::string& out) { return peer_credentials().current_executable_path(out); }

}  // namespace standin
