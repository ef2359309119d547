// Direct-or-proxy connect with the proxy setting in a temporary home: direct connections,
// frames through HTTP CONNECT and SOCKS5 tunnels to scripted proxies on loopback, credentials
// precedence, and the failures that stop before any connection is opened.
#include "socket_client/connect.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "config/options.hpp"
#include "lib/log.hpp"
#include "support/config_home.hpp"
#include "support/result_matchers.hpp"
#include "support/run.hpp"
#include "support/scripted_peer.hpp"

namespace qel::socket_client {
namespace {

namespace asio = boost::asio;
using test::ScriptedPeer;
using ::qel::test::IsError;

class ProxyConnect : public test::ConfigHome {
protected:
    template <class T>
    T run(asio::awaitable<T> work) {
        return test::run(io_, std::move(work));
    }

    static void use_proxy(const std::string& url, const std::string& user = "", const std::string& password = "") {
        test::fill_layer(config::override_settings(),
                         {{"proxy-url", url}, {"proxy-username", user}, {"proxy-password", password}});
    }

    // Sends one frame and reads the echoed frame back.
    std::string round_trip(tcp::FramedTcpStream& stream, std::string_view text) {
        auto sent = run(stream.send_bytes(std::vector<std::uint8_t>(text.begin(), text.end())));
        if (!sent) return "send error: " + sent.error().text;
        auto frame = run(stream.next_timeout(3000));
        if (!frame) return "error: " + frame.error().text;
        if (!frame->has_value()) return "end";
        return (*frame)->to_string();
    }

    asio::io_context io_;
};

// An HTTP proxy that keeps the CONNECT request, agrees, and then echoes the tunnel's bytes.
struct HttpTunnel {
    std::shared_ptr<std::string> request = std::make_shared<std::string>();
    void operator()(int fd) const {
        *request = test::read_until(fd, "\r\n\r\n");
        test::send_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
        test::echo(fd);
    }
};

// A SOCKS5 proxy that accepts any credentials (keeping them), agrees to the CONNECT, and echoes.
struct SocksTunnel {
    std::shared_ptr<std::string> seen = std::make_shared<std::string>();
    void operator()(int fd) const {
        const std::string head = test::read_exact(fd, 2);
        if (head.size() != 2) return;
        const std::string methods = test::read_exact(fd, static_cast<unsigned char>(head[1]));
        const bool auth = methods.find('\x02') != std::string::npos;
        test::send_all(fd, auth ? std::string("\x05\x02", 2) : std::string("\x05\x00", 2));
        if (auth) {
            const std::string v = test::read_exact(fd, 2);
            const std::string user = test::read_exact(fd, static_cast<unsigned char>(v[1]));
            const std::string plen = test::read_exact(fd, 1);
            *seen += "auth " + user + "/" + test::read_exact(fd, static_cast<unsigned char>(plen[0])) + "; ";
            test::send_all(fd, std::string("\x01\x00", 2));
        }
        const std::string req = test::read_exact(fd, 5);  // through the name's length byte
        if (req.size() != 5 || req[3] != 3) return;
        *seen += test::read_exact(fd, static_cast<unsigned char>(req[4]));
        test::read_exact(fd, 2);
        test::send_all(fd, std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
        test::echo(fd);
    }
};

TEST_F(ProxyConnect, DirectWithoutAProxy) {
    ScriptedPeer server(test::echo);
    auto stream = run(connect_tcp_via_proxy(server.address(), std::nullopt, 3000));
    ASSERT_OK(stream);
    ASSERT_FALSE(stream->is_websocket());
    EXPECT_EQ(round_trip(*stream->tcp(), "hello"), "hello");
    EXPECT_EQ(server.clients(), std::vector<std::string>{tcp::endpoint_text(stream->local_addr())});

    // The resolver's own error for a text without port; no "Failed to connect to".
    auto no_port = run(connect_tcp_via_proxy("127.0.0.1", std::nullopt, 3000));
    ASSERT_THAT(no_port, IsError());
    EXPECT_FALSE(no_port.error().text.starts_with(tcp::kFailedToConnect)) << no_port.error().text;
}

TEST_F(ProxyConnect, FramesThroughAnHttpProxyWithTheSettingsCredentials) {
    HttpTunnel script;
    ScriptedPeer proxy(script);
    // Both setting credentials are non-empty: they replace the URL's.
    use_proxy("http://urluser:urlpass@" + proxy.address(), "su", "sp");
    auto stream = run(connect_tcp_via_proxy("server1:21116", std::nullopt, 3000));
    ASSERT_OK(stream);
    EXPECT_EQ(round_trip(*stream->tcp(), "through http"), "through http");
    EXPECT_EQ(*script.request,
              "CONNECT server1:21116 HTTP/1.1\r\nHost: server1:21116\r\n"
              "Proxy-Authorization: Basic c3U6c3A=\r\n\r\n");
    // The stream reports its own end of the connection to the proxy.
    EXPECT_EQ(proxy.clients(), std::vector<std::string>{tcp::endpoint_text(stream->local_addr())});
}

TEST_F(ProxyConnect, FramesThroughSocks5KeepingTheUrlsCredentialsWhenTheSettingLacksAPassword) {
    SocksTunnel script;
    ScriptedPeer proxy(script);
    use_proxy("socks5://me:secret@" + proxy.address(), "other", "");
    qel::log::ScopedCapture capture;
    auto stream = run(connect_tcp_via_proxy("rs.example:21116", std::nullopt, 3000));
    ASSERT_OK(stream);
    EXPECT_EQ(round_trip(*stream->tcp(), "through socks"), "through socks");
    EXPECT_EQ(*script.seen, "auth me/secret; rs.example");
    EXPECT_TRUE(capture.sink().contains("Connect to proxy server"));
    EXPECT_TRUE(capture.sink().contains("Connect to remote socket5 proxy server: " + proxy.address()));
}

TEST_F(ProxyConnect, FailuresEndTheConnectWithTheirTexts) {
    ScriptedPeer proxy([](int fd) { test::echo(fd); });
    const std::string http = "http://" + proxy.address();
    const struct {
        const char* name;
        std::string setting;
        std::string target;
        std::string error;
        bool opens_connection;
    } cases[] = {
        {"setting without host", "proxyhost:1080", "server1:21116", "The url is error: proxyhost:1080", false},
        {"target without port", http, "server1", "invalid address format", false},
        {"overlong target host", http, std::string(256, 'h') + ":21116", "overlong domain", false},
    };
    for (const auto& c : cases) {
        const int before = proxy.accepted();
        use_proxy(c.setting);
        auto r = run(connect_tcp_via_proxy(c.target, std::nullopt, 3000));
        ASSERT_THAT(r, IsError()) << c.name;
        EXPECT_EQ(r.error().text, c.error) << c.name;
        // The connection to the proxy is accepted asynchronously; give it a moment.
        if (c.opens_connection) {
            for (int i = 0; i < 100 && proxy.accepted() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(proxy.accepted() - before, c.opens_connection ? 1 : 0) << c.name;
    }
}

// A second connection from the first one's local address and port, directly and through a
// proxy (whose connection is then the one bound).
TEST_F(ProxyConnect, SecondConnectionFromTheFirstOnesLocalAddress) {
    ScriptedPeer first(test::echo);
    ScriptedPeer second(test::echo);
    auto a = run(connect_tcp_via_proxy(first.address(), std::nullopt, 3000));
    ASSERT_OK(a);
    const tcp::Endpoint local = a->local_addr();
    auto b = run(connect_tcp_via_proxy(second.address(), local, 3000));
    ASSERT_OK(b);
    EXPECT_EQ(b->local_addr(), local);
    EXPECT_EQ(round_trip(*b->tcp(), "second"), "second");  // the server has accepted it by now
    EXPECT_EQ(second.clients(), std::vector<std::string>{tcp::endpoint_text(local)});

    HttpTunnel script;
    ScriptedPeer proxy(script);
    use_proxy("http://" + proxy.address());
    auto c = run(connect_tcp_via_proxy("server1:21116", local, 3000));
    ASSERT_OK(c);
    EXPECT_EQ(c->local_addr(), local);
    EXPECT_EQ(proxy.clients(), std::vector<std::string>{tcp::endpoint_text(local)});
}

// The server connect: TCP when the WebSocket rules leave the address alone; when they map it to
// a WebSocket URL only that is tried, and its failure is not followed by a TCP attempt.
TEST_F(ProxyConnect, ServerConnectChoosesWebSocketOrTcp) {
    ScriptedPeer server(test::echo);
    auto tcp = run(connect_tcp(server.address(), 3000));
    ASSERT_OK(tcp);
    EXPECT_FALSE(tcp->is_websocket());
    EXPECT_EQ(round_trip(*tcp->tcp(), "tcp"), "tcp");
    EXPECT_EQ(server.accepted(), 1);

    config::set_option("allow-websocket", "Y");
    // The rule maps 127.0.0.1:P to ws://127.0.0.1:P+2, where nothing WebSocket listens.
    auto ws = run(connect_tcp(server.address(), 3000));
    EXPECT_THAT(ws, IsError());
    EXPECT_EQ(server.accepted(), 1);
}

TEST_F(ProxyConnect, RefusedProxyIsReportedWithoutADirectAttempt) {
    std::uint16_t closed_port = 0;
    {
        asio::ip::tcp::acceptor a(io_, tcp::Endpoint(asio::ip::make_address("127.0.0.1"), 0));
        closed_port = a.local_endpoint().port();
    }
    ScriptedPeer server(test::echo);
    use_proxy("http://127.0.0.1:" + std::to_string(closed_port));
    auto r = run(connect_tcp_via_proxy(server.address(), std::nullopt, 3000));
    ASSERT_THAT(r, IsError());
    EXPECT_NE(r.error().text.find("os error 111"), std::string::npos) << r.error().text;
    EXPECT_EQ(server.accepted(), 0);
}

}  // namespace
}  // namespace qel::socket_client
