// The server names the HTTPS proxy's library TLS attempt accepts; the attempt chain itself is
// tested against stunnel4 and tinyproxy in the socket_client tests.
#include "proxy/https_proxy.hpp"

#include <gtest/gtest.h>

namespace qel::proxy {
namespace {

TEST(TlsServerName, AddressLiteralsAndDnsNames) {
    const std::pair<std::string, bool> cases[] = {
        {"proxy.example", true},
        {"proxy.example.", true},
        {"a_b-c.example", true},
        {"localhost", true},
        {"127.0.0.1", true},
        {"2001:db8::1", true},
        {"", false},
        {".", false},
        {"a..b", false},
        {"-a.example", false},
        {"a-.example", false},
        {"a b.example", false},
        {"[2001:db8::1]", false},
        {std::string(64, 'a') + ".example", false},
        {std::string(63, 'a') + ".example", true},
        {std::string(254, 'a'), false},
    };
    for (const auto& [name, valid] : cases) EXPECT_EQ(valid_tls_server_name(name), valid) << "'" << name << "'";
}

}  // namespace
}  // namespace qel::proxy
