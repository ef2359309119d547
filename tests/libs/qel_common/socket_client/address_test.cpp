// Default and shifted ports of server address texts, including the texts the IPv6 pattern
// takes for bare addresses and those neither helper can read.
#include "socket_client/address.hpp"

#include <gtest/gtest.h>

namespace qel::socket_client {
namespace {

TEST(ServerAddress, WithDefaultPort) {
    const struct {
        std::string given;
        std::string expected;
    } cases[] = {
        {"server1", "server1:21116"},
        {"10.0.0.1", "10.0.0.1:21116"},
        {"10.0.0.1:21118", "10.0.0.1:21118"},
        {"2001:db8::1", "[2001:db8::1]:21116"},
        {"[2001:db8::1]:21116", "[2001:db8::1]:21116"},
        {"[2001:db8::1]", "[2001:db8::1]"},  // holds ":", matches neither alternative
        {"::1", "::1"},
        {"cafe:8080", "[cafe:8080]:21116"},  // taken for a bare IPv6 address
        {"", ":21116"},
    };
    for (const auto& c : cases) EXPECT_EQ(with_default_port(c.given), c.expected) << "'" << c.given << "'";
}

TEST(ServerAddress, ShiftPortDown) {
    const struct {
        std::string given;
        std::string expected;
    } cases[] = {
        {"server1:21116", "server1:21115"},
        {"[2001:db8::1]:21116", "[2001:db8::1]:21115"},
        {"2001:db8::1", "2001:db8::1"},
        {"server1", "server1"},
        {"server1:0", "server1:0"},
        {"server1:x", "server1:x"},
        {"server1:-3", "server1:-3"},
        {"server1:1:2", "server1:1:2"},
        {"server1:1", "server1:0"},
        {"server1:65536", "server1:65535"},  // beyond the port range, shifted all the same
        {"cafe:8080", "cafe:8080"},
        {"server1:+21116", "server1:21115"},
        {"[2001:db8::1]:1]:2", "[2001:db8::1]:1]:2"},
    };
    for (const auto& c : cases) EXPECT_EQ(shift_port(c.given, -1), c.expected) << "'" << c.given << "'";
    // The sum is not bounded by the 32-bit port value it starts from.
    EXPECT_EQ(shift_port("server1:2147483647", 1), "server1:2147483648");
}

}  // namespace
}  // namespace qel::socket_client
