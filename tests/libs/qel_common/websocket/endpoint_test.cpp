// WebSocket endpoint rules: the hand matchers agree with the patterns as written, the host/port
// split, and the mapping's worked results and edge cases.
#include "websocket/endpoint.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/config_home.hpp"

namespace qel::websocket {
namespace {

// Checks how endpoint text is matched, split and mapped to a WebSocket URL. The hand-written
// address matchers are compared with std::regex run on the pattern strings, and the split gives a
// host with its port or nothing. The mapping returns a ws or wss URL, or the endpoint unchanged
// when it is switched off or the text does not split. Its result depends on the configuration, so
// those tests fill the override settings before each call.
TEST(WebsocketPatterns, HandMatchersAgreeWithThePatterns) {
    const std::regex v4{std::string(kIpv4Pattern)};
    const std::regex v6{std::string(kIpv6Pattern)};
    // The lengths pin the pattern texts: an edit that changes a length fails here even if the
    // inputs below still agree.
    EXPECT_EQ(kIpv4Pattern.size(), 175u);
    EXPECT_EQ(kIpv6Pattern.size(), 99u);
    const char* inputs[] = {
        "10.0.0.5", "10.0.0.5:21116", "255.255.255.255", "256.1.1.1", "999.1.1.1:21116", "01.02.03.04",
        "001.002.003.004:1", "199.249.250.255:", "1.2.3", "1.2.3.4.5", "1.2.3.4:x", "1.2.3.4:12:3",
        "2001:db8::1", "[2001:db8::1]:21116", "[::1]:21116", "::1", "cafe:8080", "cafe:80800",
        "abcd", "a:b", "a:::b", "a::b::c", "[a:b]", "[a:b]:", "[a:b]:1x", "[a:b]:1", "12345:1",
        "g:1", "a:b:", ":a:b", "", "[", "[]:1", "host:21116", "1.2.3.04:5", "2001:DB8:0:0:0:0:0:1",
        "[2001:db8::1]:21116]", "a:b]:1",
    };
    // regex_search accepts a match at any position, so the matchers must agree with the patterns
    // on where a match may begin and end, not only on its form.
    for (const char* input : inputs) {
        EXPECT_EQ(matches_ipv4_pattern(input), std::regex_search(input, v4)) << input;
        EXPECT_EQ(matches_ipv6_pattern(input), std::regex_search(input, v6)) << input;
    }
}

TEST(WebsocketPatterns, SplitHostPort) {
    using Split = std::optional<std::pair<std::string, std::int32_t>>;
    struct Case {
        const char* text;
        Split expected;
    };
    // A split needs a port from 1 to 2147483647. Text with several colons splits only in the
    // bracketed form that the IPv6 pattern accepts, and the brackets then stay in the host.
    const Case cases[] = {
        {"host:21116", Split{{"host", 21116}}},
        {"host:+80", Split{{"host", 80}}},
        {"host:99999", Split{{"host", 99999}}},   // above 65535 is kept as it is
        {"[2001:db8::1]:21116", Split{{"[2001:db8::1]", 21116}}},
        {"2001:db8::1", std::nullopt},            // bare IPv6: no port
        {"cafe:8080", std::nullopt},              // looks like IPv6 without brackets
        {"[::1]:21116", std::nullopt},            // not the IPv6 pattern; three colons
        {"host", std::nullopt},
        {"host:0", std::nullopt},
        {"host:-5", std::nullopt},
        {"host:x", std::nullopt},
        {"host:", std::nullopt},
        {"a:b:c", std::nullopt},
        {"host:2147483648", std::nullopt},        // beyond 32 bits
    };
    for (const Case& c : cases) EXPECT_EQ(split_host_port(c.text), c.expected) << c.text;
}

class WebsocketUrl : public test::ConfigHome {
protected:
    static void options(config::OptionMap map) { test::fill_layer(config::override_settings(), std::move(map)); }
};

TEST_F(WebsocketUrl, WorkedResults) {
    struct Case {
        const char* endpoint;
        const char* api_server;
        const char* url;
    };
    const Case cases[] = {
        {"10.0.0.5:21116", "https://api", "ws://10.0.0.5:21118"},
        {"10.0.0.5:21115", "", "ws://10.0.0.5:21118"},
        {"10.0.0.5:21117", "", "ws://10.0.0.5:21119"},
        {"[2001:db8::1]:21116", "https://api", "ws://[2001:db8::1]:21118"},
        {"host:21116", "https://api", "wss://host/ws/id"},
        {"host:21115", "", "ws://host/ws/id"},
        {"host:21117", "https://api", "wss://host/ws/relay"},
        {"host:21117", "HTTPS://api", "ws://host/ws/relay"},
        {"host:21116", "http://api", "ws://host/ws/id"},
        {"999.1.1.1:21116", "https", "wss://999.1.1.1/ws/id"},
        {"host", "", "host"},
        {"host:0", "", "host:0"},
        {"host:x", "", "host:x"},
        {"a:b:c", "", "a:b:c"},
        {"2001:db8::1", "", "2001:db8::1"},
        {"cafe:8080", "", "cafe:8080"},
        {"[::1]:21116", "", "[::1]:21116"},
        {"ws://already/there", "", "ws://already/there"},
        {"wss://already", "", "wss://already"},
        {"", "", ""},
        {"10.0.0.5:2147483647", "", "ws://10.0.0.5:2147483649"},  // no overflow past 32 bits
    };
    for (const Case& c : cases) {
        // Each row sets both options, an empty api-server included, so no row runs with the scheme
        // choice of the row before.
        options({{"allow-websocket", "Y"}, {"api-server", c.api_server}});
        EXPECT_EQ(websocket_url_for(c.endpoint), c.url) << c.endpoint << " / " << c.api_server;
    }
}

TEST_F(WebsocketUrl, OnlyAnExactYSwitchesItOn) {
    for (const char* value : {"", "y", "yes", "N"}) {
        options({{"allow-websocket", value}});
        // An address and a name are both tried, since they take different routes through the
        // mapping once it is on.
        EXPECT_EQ(websocket_url_for("10.0.0.5:21116"), "10.0.0.5:21116") << value;
        EXPECT_EQ(websocket_url_for("host:21116"), "host:21116") << value;
    }
}

TEST_F(WebsocketUrl, RendezvousPortComesFromTheServerInUse) {
    struct Case {
        const char* server;
        const char* endpoint;
        const char* url;
    };
    // The server's port replaces 21116 as the reference, and the port just below it still counts
    // as rendezvous. With 30000, address port 29999 gives 30000 + 2 = 30002, while 21115 is now an
    // ordinary port and gives 21115 + 2 = 21117.
    const Case cases[] = {
        {"rs.example:30000", "host:30000", "ws://host/ws/id"},
        {"rs.example:30000", "host:29999", "ws://host/ws/id"},
        {"rs.example:30000", "host:21116", "ws://host/ws/relay"},
        {"rs.example:30000", "10.0.0.5:29999", "ws://10.0.0.5:30002"},
        {"rs.example:30000", "10.0.0.5:21115", "ws://10.0.0.5:21117"},
        // A server text that does not split keeps the default port 21116.
        {"2001:db8::1", "10.0.0.5:21115", "ws://10.0.0.5:21118"},
        {"a:b:c", "host:21116", "ws://host/ws/id"},
    };
    for (const Case& c : cases) {
        options({{"allow-websocket", "Y"}, {"custom-rendezvous-server", c.server}});
        EXPECT_EQ(websocket_url_for(c.endpoint), c.url) << c.server << " / " << c.endpoint;
    }
}

}  // namespace
}  // namespace qel::websocket
