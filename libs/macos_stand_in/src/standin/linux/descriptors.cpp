// Linux sockets and pipes with close-on-exec set atomically at creation.
#include "standin/descriptors.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace standin {

int open_socket(int domain, int type, int protocol, bool nonblocking) {
    return ::socket(domain, type | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), protocol);
}

int accept_connection(int listener, bool nonblocking) {
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0));
}

int pipe_cloexec(int fds[2]) { return ::pipe2(fds, O_CLOEXEC); }

}  // namespace standin
