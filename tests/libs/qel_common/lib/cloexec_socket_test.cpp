// Sockets opened through the close-on-exec helper carry the flag from their creation, for every
// protocol the program opens; an open socket is replaced, not leaked.
#include "lib/cloexec_socket.hpp"

#include <fcntl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>

namespace qel::net {
namespace {

namespace asio = boost::asio;

bool cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

template <class Socket>
void expect_cloexec(asio::io_context& io, const typename Socket::protocol_type& protocol, const char* name) {
    Socket socket(io);
    ASSERT_FALSE(open_cloexec(socket, protocol)) << name;
    ASSERT_TRUE(socket.is_open()) << name;
    EXPECT_TRUE(cloexec(socket.native_handle())) << name;
    const int first = socket.native_handle();
    ASSERT_FALSE(open_cloexec(socket, protocol)) << name;  // reopening closes the first one
    EXPECT_TRUE(cloexec(socket.native_handle())) << name;
    if (socket.native_handle() != first) {
        EXPECT_EQ(::fcntl(first, F_GETFD), -1) << name;
    }
}

TEST(CloexecSocket, EveryProtocolOpensWithTheFlag) {
    asio::io_context io;
    expect_cloexec<asio::ip::tcp::socket>(io, asio::ip::tcp::v4(), "tcp v4");
    expect_cloexec<asio::ip::tcp::socket>(io, asio::ip::tcp::v6(), "tcp v6");
    expect_cloexec<asio::ip::udp::socket>(io, asio::ip::udp::v4(), "udp v4");
    expect_cloexec<asio::ip::udp::socket>(io, asio::ip::udp::v6(), "udp v6");
    expect_cloexec<asio::local::stream_protocol::socket>(io, asio::local::stream_protocol(), "unix stream");
}

}  // namespace
}  // namespace qel::net
