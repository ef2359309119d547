// Proxy handshakes against scripted peers on loopback: proxy address resolution, the connection
// to the proxy, the HTTP CONNECT exchange with its response-header rules, and SOCKS5.
#include "proxy/handshake.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "lib/log.hpp"
#include "support/result_matchers.hpp"
#include "support/run.hpp"
#include "support/scripted_peer.hpp"

namespace qel::proxy {
namespace {

namespace asio = boost::asio;
using test::run;
using test::ScriptedPeer;
using ::qel::test::IsError;
using ::qel::test::IsErrorWith;

ProxyEndpoint http_endpoint(std::string target, std::uint64_t ms = 3000) {
    ProxyEndpoint e;
    e.kind = HttpProxy{std::move(target)};
    e.ms_timeout = ms;
    return e;
}

ProxyTarget named(std::string host, std::uint16_t port) { return *ProxyTarget::host(std::move(host), port); }

// A connected TCP byte stream to `peer`.
std::unique_ptr<tcp::ByteStream> connect_raw(asio::io_context& io, const ScriptedPeer& peer) {
    asio::ip::tcp::socket s(io);
    s.connect(tcp::Endpoint(asio::ip::make_address("127.0.0.1"), peer.port()));
    return tcp::make_tcp_byte_stream(std::move(s));
}

// Reads some bytes of a tunnel as text.
asio::awaitable<Result<std::string>> read_text(tcp::ByteStream& s, std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        auto r = co_await s.read_some(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data()) + got, n - got));
        if (!r) co_return std::move(r).error();
        if (*r == 0) break;
        got += *r;
    }
    out.resize(got);
    co_return out;
}

std::string outcome_text(const ProxyResult<tcp::Endpoint>& r) {
    return r ? tcp::endpoint_text(*r) : "error: " + r.error().text();
}

TEST(ResolveHostPort, PortsBracketsAndLiterals) {
    const struct {
        const char* text;
        std::uint16_t default_port;
        const char* expected;
    } cases[] = {
        {"127.0.0.1:abc", 443, "127.0.0.1:443"},
        {"127.0.0.1:+8443", 443, "127.0.0.1:8443"},
        {"127.0.0.1:", 443, "127.0.0.1:443"},
        {"127.0.0.1:99999", 443, "127.0.0.1:443"},
        {"127.0.0.1:-1", 443, "127.0.0.1:443"},
        {"127.0.0.1:+", 443, "127.0.0.1:443"},
        {"127.0.0.1", 80, "127.0.0.1:80"},
        {"[2001:db8::1]:3128", 80, "[2001:db8::1]:3128"},
        {"[2001:db8::1]", 80, "[2001:db8::1]:80"},
        {"localhost:3128", 80, nullptr},  // a name: looked up, port kept
    };
    for (const auto& c : cases) {
        const auto r = resolve_host_port(c.text, c.default_port);
        if (c.expected == nullptr) {
            ASSERT_OK(r) << c.text;
            EXPECT_TRUE(r->address().is_loopback()) << c.text;
            EXPECT_EQ(r->port(), 3128) << c.text;
        } else {
            EXPECT_EQ(outcome_text(r), c.expected) << c.text;
        }
    }
}

TEST(ResolveHostPort, UnknownNameIsAnIoError) {
    const auto r = resolve_host_port("no-such-host.invalid:3128", 80);
    ASSERT_THAT(r, IsError());
    EXPECT_EQ(r.error().kind(), ProxyError::Kind::IoError);
    EXPECT_TRUE(r.error().text().starts_with("IO Error: ")) << r.error().text();
}

TEST(ResolveProxyAddress, DefaultPortsByScheme) {
    log::ScopedCapture capture;
    ProxyEndpoint socks;
    socks.kind = Socks5Proxy{IpSocketAddress::v4_address({10, 0, 0, 1}, 1080)};
    EXPECT_EQ(outcome_text(resolve_proxy_address(socks)), "10.0.0.1:1080");
    ProxyEndpoint https;
    https.kind = HttpsProxy{"127.0.0.1"};
    EXPECT_EQ(outcome_text(resolve_proxy_address(https)), "127.0.0.1:443");
    https.kind = HttpsProxy{"127.0.0.1:8443"};
    EXPECT_EQ(outcome_text(resolve_proxy_address(https)), "127.0.0.1:8443");
    EXPECT_EQ(outcome_text(resolve_proxy_address(http_endpoint("[2001:db8::1]"))), "[2001:db8::1]:80");
    EXPECT_TRUE(capture.sink().contains("Resolving socket address"));
}

TEST(ResponseHeader, StatusAndParserFaults) {
    const std::string sixteen = [] {
        std::string s = "HTTP/1.1 200 OK\r\n";
        for (int i = 0; i < 16; ++i) s += "X-" + std::to_string(i) + ": v\r\n";
        return s + "\r\n";
    }();
    const std::string seventeen = sixteen.substr(0, sixteen.size() - 2) + "X-last: v\r\n\r\n";
    const struct {
        std::string text;
        const char* expected;
    } cases[] = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", "200"},
        {"HTTP/1.0 200 OK\r\n\r\n", "200"},
        {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", "407"},
        {"HTTP/1.1 200\r\n\r\n", "200"},
        {"\r\n\r\n", "none"},
        {"HTTP/1.1 200", "none"},
        {"HTTP/1.1 200 OK\r\nName", "none"},
        {"HTTP/2 200\r\n\r\n", "HTTP parse error: invalid HTTP version"},
        {"HTTP/1.1 2x0 OK\r\n\r\n", "HTTP parse error: invalid response status"},
        {"HTTP/1.1 200 OK\r\nBad Name: v\r\n\r\n", "HTTP parse error: invalid header name"},
        {"HTTP/1.1 200 OK\r\nName: a\x01z\r\n\r\n", "HTTP parse error: invalid header value"},
        {"HTTP/1.1 200 OK\rX\r\n\r\n", "HTTP parse error: invalid new line"},
        {sixteen, "200"},
        {seventeen, "HTTP parse error: too many headers"},
    };
    for (const auto& c : cases) {
        const auto r = parse_response_header(c.text);
        const std::string got =
            !r ? r.error().text() : (r->code ? std::to_string(*r->code) : std::string("none"));
        EXPECT_EQ(got, c.expected) << c.text;
    }
}

// A proxy that reads the CONNECT request, keeps it, and answers with `reply`.
struct HttpProxyScript {
    std::string reply;
    bool stay_open = false;  // keep the connection and echo after the reply
    std::shared_ptr<std::string> request = std::make_shared<std::string>();

    void operator()(int fd) const {
        *request = test::read_until(fd, "\r\n\r\n");
        test::send_all(fd, reply);
        if (stay_open) test::echo(fd);
    }
};

std::string connect_outcome(const std::string& reply, const ProxyEndpoint& endpoint = http_endpoint("x")) {
    ScriptedPeer peer(HttpProxyScript{reply});
    asio::io_context io;
    auto conn = connect_raw(io, peer);
    auto out = run(io, http_proxy_connect(std::move(conn), endpoint, named("example.org", 443)));
    return out.ok() ? "ok" : out.error().text();
}

TEST(HttpProxyConnect, ResponsesFromTheProxy) {
    const std::string pad_to = [] {
        // A header that ends exactly at byte 4096, and one that ends at 4097.
        const std::string start = "HTTP/1.1 200 OK\r\nX-Pad: ";
        return start + std::string(4096 - start.size() - 4, 'p') + "\r\n\r\n";
    }();
    ASSERT_EQ(pad_to.size(), 4096u);
    const std::string one_over = pad_to.substr(0, 20) + "q" + pad_to.substr(20);
    const struct {
        const char* name;
        std::string reply;
        std::string expected;
    } cases[] = {
        {"established", "HTTP/1.1 200 Connection established\r\n\r\n", "ok"},
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\n\r\n", "ok"},
        {"auth required", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "The HTTP code is not equal 200: 407"},
        {"empty header", "\r\n\r\n", "No HTTP code was found in the response"},
        {"HTTP/2", "HTTP/2 200\r\n\r\n", "HTTP parse error: invalid HTTP version"},
        {"closed after status line", "HTTP/1.1 200 OK\r\n", "The end of file is reached"},
        {"bare LF lines", "HTTP/1.1 200 OK\n\n", "The end of file is reached"},
        {"closed at once", "", "The end of file is reached"},
        {"ends at 4096", pad_to, "ok"},
        {"ends at 4097", one_over, "The maximum response header length is exceeded: 4097"},
        {"line without end", "HTTP/1.1 200 OK\r\nX: " + std::string(6000, 'a'), "The maximum response header length is exceeded: "},
        {"not UTF-8", "HTTP/1.1 200 \xff\xfe\r\n\r\n", "IO Error: stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        const std::string got = connect_outcome(c.reply);
        EXPECT_TRUE(got.starts_with(c.expected)) << c.name << ": " << got;
    }
}

TEST(HttpProxyConnect, RequestCarriesDestinationAndCredentials) {
    HttpProxyScript script{"HTTP/1.1 200 OK\r\n\r\n"};
    ScriptedPeer peer(script);
    ProxyEndpoint endpoint = http_endpoint("x");
    set_proxy_auth(endpoint, "user", "pa:ss");
    asio::io_context io;
    auto r = run(io, http_proxy_connect(connect_raw(io, peer), endpoint,
                                    ProxyTarget::address(IpSocketAddress::v6_address({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 21116))));
    ASSERT_OK(r);
    EXPECT_EQ(*script.request,
              "CONNECT [2001:db8::1]:21116 HTTP/1.1\r\nHost: [2001:db8::1]:21116\r\n"
              "Proxy-Authorization: Basic dXNlcjpwYTpzcw==\r\n\r\n");
}

TEST(HttpProxyConnect, BytesAfterTheHeaderAreTheTunnelsFirstAndWritesGoOutOnFlush) {
    ScriptedPeer peer(HttpProxyScript{"HTTP/1.1 200 OK\r\n\r\nearly", true});
    asio::io_context io;
    auto tunnel = run(io, http_proxy_connect(connect_raw(io, peer), http_endpoint("x"), named("example.org", 80)));
    ASSERT_OK(tunnel);
    auto& stream = *tunnel.value();
    EXPECT_EQ(run(io, read_text(stream, 5)).value_or("?"), "early");
    const std::string ping = "ping";
    auto written = run(io, stream.write_some(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(ping.data()), ping.size())));
    ASSERT_OK(written);
    ASSERT_OK(run(io, stream.flush()));
    EXPECT_EQ(run(io, read_text(stream, 4)).value_or("?"), "ping");
}

// A header line that never ends, from a proxy that keeps the connection open: refused once it
// passes the length limit, not left to run into the handshake's deadline.
TEST(HttpProxyConnect, EndlessHeaderLineIsRefusedAtTheLimit) {
    ScriptedPeer peer([](int fd) {
        test::read_until(fd, "\r\n\r\n");
        test::send_all(fd, "HTTP/1.1 200 OK\r\nX: " + std::string(6000, 'a'));
        // Held open until the client gives up (each read waits a few seconds at most).
        for (int i = 0; i < 10; ++i) {
            char c;
            const ssize_t n = ::recv(fd, &c, 1, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return;
        }
    });
    asio::io_context io;
    auto handshake = [](std::unique_ptr<tcp::ByteStream> c) -> asio::awaitable<TunnelResult> {
        auto r = co_await http_proxy_connect(std::move(c), http_endpoint("x"), named("example.org", 80));
        if (!r) co_return r.error().to_error();
        co_return std::move(r).value();
    };
    auto r = run(io, async::with_timeout(20000, handshake(connect_raw(io, peer))));
    ASSERT_THAT(r, IsError());
    EXPECT_TRUE(r.error().text.starts_with("The maximum response header length is exceeded: ")) << r.error().text;
}

TEST(WithTimeout, SilentProxyEndsTheHandshakeAtTheDeadline) {
    ScriptedPeer peer([](int fd) { test::read_until(fd, "never"); });
    asio::io_context io;
    auto conn = connect_raw(io, peer);
    auto handshake = [](std::unique_ptr<tcp::ByteStream> c) -> asio::awaitable<TunnelResult> {
        auto r = co_await http_proxy_connect(std::move(c), http_endpoint("x"), named("example.org", 80));
        if (!r) co_return r.error().to_error();
        co_return std::move(r).value();
    };
    auto r = run(io, async::with_timeout(50, handshake(std::move(conn))));
    ASSERT_THAT(r, IsErrorWith("deadline has elapsed"));
}

TEST(ConnectToProxy, ConnectsRefusesAndRejectsAMismatchedFamily) {
    ScriptedPeer peer([](int) {});
    asio::io_context io;
    const tcp::Endpoint any4(asio::ip::address_v4::any(), 0);
    const tcp::Endpoint proxy(asio::ip::make_address("127.0.0.1"), peer.port());
    auto connected = run(io, connect_to_proxy(proxy, any4, http_endpoint("x")));
    ASSERT_OK(connected);
    EXPECT_TRUE(connected->local_endpoint().address().is_loopback());

    // A port nobody listens on: refused at once.
    std::uint16_t closed_port = 0;
    {
        asio::ip::tcp::acceptor a(io, tcp::Endpoint(asio::ip::make_address("127.0.0.1"), 0));
        closed_port = a.local_endpoint().port();
    }
    auto refused = run(io, connect_to_proxy(tcp::Endpoint(asio::ip::make_address("127.0.0.1"), closed_port), any4,
                                        http_endpoint("x", 60000)));
    ASSERT_THAT(refused, IsError());
    EXPECT_NE(refused.error().text.find("os error 111"), std::string::npos) << refused.error().text;

    auto mismatch = run(io, connect_to_proxy(proxy, tcp::Endpoint(asio::ip::address_v6::any(), 0), http_endpoint("x")));
    EXPECT_THAT(mismatch, IsError());
}

// A SOCKS5 proxy that checks credentials (when `password` is set), records the CONNECT request
// and answers with `reply_code`; after success it echoes.
struct Socks5Script {
    std::string password;
    std::uint8_t reply_code = 0;
    std::shared_ptr<std::string> seen = std::make_shared<std::string>();

    void operator()(int fd) const {
        const std::string head = test::read_exact(fd, 2);
        if (head.size() != 2) return;
        const std::string methods = test::read_exact(fd, static_cast<unsigned char>(head[1]));
        const bool want_auth = !password.empty();
        if (want_auth && methods.find('\x02') == std::string::npos) {
            test::send_all(fd, std::string("\x05\xff", 2));
            return;
        }
        test::send_all(fd, want_auth ? std::string("\x05\x02", 2) : std::string("\x05\x00", 2));
        if (want_auth) {
            std::string v = test::read_exact(fd, 2);
            const std::string user = test::read_exact(fd, static_cast<unsigned char>(v[1]));
            const std::string plen = test::read_exact(fd, 1);
            const std::string pass = test::read_exact(fd, static_cast<unsigned char>(plen[0]));
            *seen += "auth " + user + "/" + pass + "; ";
            const bool good = pass == password;
            test::send_all(fd, std::string("\x01", 1) + (good ? '\x00' : '\x01'));
            if (!good) return;
        }
        const std::string req = test::read_exact(fd, 4);
        if (req.size() != 4) return;
        std::string addr;
        if (req[3] == 3) {
            const std::string len = test::read_exact(fd, 1);
            addr = "name " + test::read_exact(fd, static_cast<unsigned char>(len[0]));
        } else {
            const std::string raw = test::read_exact(fd, req[3] == 1 ? 4 : 16);
            addr = (req[3] == 1 ? "v4 " : "v6 ") + std::to_string(raw.size());
        }
        const std::string port = test::read_exact(fd, 2);
        *seen += addr + " port " +
                 std::to_string((static_cast<unsigned char>(port[0]) << 8) | static_cast<unsigned char>(port[1]));
        std::string reply("\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38", 10);
        reply[1] = static_cast<char>(reply_code);
        test::send_all(fd, reply + (reply_code == 0 ? "hi" : ""));
        if (reply_code == 0) test::echo(fd);
    }
};

TEST(Socks5Connect, NegotiatesAndOpensTheTunnel) {
    const struct {
        const char* name;
        std::string proxy_password;
        std::optional<ProxyAuth> auth;
        ProxyTarget destination;
        std::uint8_t reply_code;
        const char* seen;
        const char* outcome;
    } cases[] = {
        {"name without auth", "", std::nullopt, named("example.org", 21116), 0, "name example.org port 21116", "hi"},
        {"IPv4 with auth", "secret", ProxyAuth{"me", "secret"},
         ProxyTarget::address(IpSocketAddress::v4_address({10, 1, 2, 3}, 80)), 0, "auth me/secret; v4 4 port 80", "hi"},
        {"IPv6", "", std::nullopt, ProxyTarget::address(IpSocketAddress::v6_address({}, 443)), 0, "v6 16 port 443", "hi"},
        {"wrong password", "secret", ProxyAuth{"me", "guess"}, named("example.org", 1), 0, "auth me/guess; ",
         "error: password authentication failed"},
        {"auth required, none held", "secret", std::nullopt, named("example.org", 1), 0, "",
         "error: no acceptable auth methods"},
        {"refused", "", std::nullopt, named("example.org", 1), 5, "name example.org port 1", "error: connection refused"},
    };
    for (const auto& c : cases) {
        Socks5Script script{c.proxy_password, c.reply_code};
        std::string outcome;
        {
            ScriptedPeer peer(script);
            asio::io_context io;
            auto r = run(io, socks5_connect(connect_raw(io, peer), c.destination, c.auth));
            // The bytes after the reply are the tunnel's first bytes.
            outcome = r ? run(io, read_text(**r, 2)).value_or("?") : "error: " + r.error().text;
        }
        EXPECT_EQ(*script.seen, c.seen) << c.name;
        EXPECT_EQ(outcome, c.outcome) << c.name;
    }
}

TEST(TargetText, AddressesNamesAndRejections) {
    EXPECT_EQ(parse_target_text("10.0.0.1:21116").value_or(named("?", 0)),
              ProxyTarget::address(IpSocketAddress::v4_address({10, 0, 0, 1}, 21116)));
    EXPECT_EQ(parse_target_text("server1:21116").value_or(named("?", 0)), named("server1", 21116));
    // A zoned IPv6 literal is no address target (its zone would be lost): the proxy gets the name.
    EXPECT_EQ(parse_target_text("[fe80::1%eth0]:80").value_or(named("?", 0)), named("[fe80::1%eth0]", 80));
    const struct {
        std::string text;
        const char* error;
    } bad[] = {
        {"server1", "invalid address format"},
        {"server1:", "invalid address format"},
        {"server1:65536", "invalid address format"},
        {"server1:x", "invalid address format"},
        {std::string(256, 'h') + ":80", "overlong domain"},
    };
    for (const auto& c : bad) {
        const auto r = parse_target_text(c.text);
        ASSERT_THAT(r, IsError()) << c.text;
        EXPECT_EQ(r.error().text, c.error) << c.text;
    }
    EXPECT_OK(parse_target_text(std::string(255, 'h') + ":80"));
}

}  // namespace
}  // namespace qel::proxy
