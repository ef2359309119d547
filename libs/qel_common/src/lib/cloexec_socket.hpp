// Opening an Asio socket whose descriptor carries close-on-exec from its creation: Asio's own
// open sets no such flag, so its sockets would leak into every child process.
#pragma once

#include <cerrno>

#include <unistd.h>

#include <boost/system/error_code.hpp>

#include "standin/descriptors.hpp"

namespace qel::net {

// Opens `socket` for `protocol` (TCP, UDP or a Unix-domain protocol) through the stand-in
// layer, close-on-exec from creation and raising no SIGPIPE; the operating system's error when
// that fails. A socket that was open is closed first.
template <class Socket>
boost::system::error_code open_cloexec(Socket& socket, const typename Socket::protocol_type& protocol) {
    boost::system::error_code ec;
    if (socket.is_open()) socket.close(ec);
    const int fd = standin::open_socket(protocol.family(), protocol.type(), protocol.protocol(), false);
    if (fd < 0) return {errno, boost::system::system_category()};
    ec = {};
    socket.assign(protocol, fd, ec);
    if (ec) ::close(fd);
    return ec;
}

}  // namespace qel::net
