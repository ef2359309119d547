// Sockets and pipes the service creates. What callers rely on, on every platform: a
// descriptor made here is never inherited by a child process, not even by one that another
// thread starts at the same moment (close-on-exec is set at creation, never afterwards), and a
// socket made here raises no SIGPIPE when written after its peer has gone (the write fails with
// EPIPE). Linux sets close-on-exec with SOCK_CLOEXEC, accept4 and pipe2; its sockets raise no
// SIGPIPE because every send passes MSG_NOSIGNAL (Asio does) and the service ignores the signal.
// A macOS backend sets FD_CLOEXEC where it creates the descriptor and SO_NOSIGPIPE on each socket.
#pragma once

namespace standin {

// A new socket like socket(2), non-blocking when `nonblocking`. The descriptor, or -1 with
// errno set.
int open_socket(int domain, int type, int protocol, bool nonblocking);

// The next pending connection of listening socket `listener` like accept(2) (the peer's
// address is not asked for), non-blocking when `nonblocking`. The descriptor, or -1 with errno
// set (EAGAIN when nothing is pending on a non-blocking listener).
int accept_connection(int listener, bool nonblocking);

// A pipe like pipe(2): fds[0] reads, fds[1] writes. 0, or -1 with errno set.
int pipe_cloexec(int fds[2]);

}  // namespace standin
