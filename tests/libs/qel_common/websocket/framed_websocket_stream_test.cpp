// WebSocket stream on loopback: plain and TLS connects, the fallback chain with its caches,
// warnings and error texts, receives that skip control messages and keep a cut-short read,
// decryption, sends.
#include "websocket/framed_websocket_stream.hpp"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "lib/log.hpp"
#include "support/config_home.hpp"
#include "support/result_matchers.hpp"
#include "support/run.hpp"
#include "support/scoped_seam.hpp"
#include "support/system_trust.hpp"
#include "support/temp_home.hpp"
#include "support/test_cert.hpp"
#include "support/ws_test_server.hpp"
#include "verifier/roots.hpp"

namespace qel::websocket {
namespace {

using tls::TlsType;
using ::qel::test::IsError;
using ::qel::test::IsErrorWith;
using ::testing::StartsWith;

// Every result here is run on an io_context of its own, so none may hold an open connection.
using test::run;

class WsStream : public test::ConfigHome {
protected:
    void SetUp() override {
        ConfigHome::SetUp();
        tls::clear_tls_caches();
        ::unsetenv(verifier::kCertFileEnv);
        ::unsetenv(verifier::kCertDirEnv);
    }
    void TearDown() override {
        ::unsetenv(verifier::kCertFileEnv);
        ConfigHome::TearDown();
    }
    static void allow_fallback(std::string value) {
        test::fill_layer(config::override_settings(), {{std::string(tls::kAllowInsecureTlsFallbackOption), value}});
    }
    // Makes the library TLS trust `cert` alone.
    void trust(const test::TestCertificate& cert) {
        const auto path = dir_.path() / "roots.pem";
        test::write_text_file(path, cert.cert_pem);
        ::setenv(verifier::kCertFileEnv, path.c_str(), 1);
    }
    static std::size_t count(log::ScopedCapture& capture, log::Level level, std::string_view needle) {
        std::size_t n = 0;
        for (const auto& r : capture.sink().records()) {
            if (r.level == level && r.message.find(needle) != std::string::npos) ++n;
        }
        return n;
    }
    test::TempDir dir_;
};

std::string text_of(const bytes_codec::Bytes& b) { return b.to_string(); }

TEST_F(WsStream, PlainStreamDeliversDataSkipsControlAndEndsAtClose) {
    std::promise<std::string> got;
    const std::string binary("\x00\x01\x02", 3);
    test::WsTestServer server([&](test::WsPeer& peer) {
        peer.send("hello", false);
        peer.ping();
        peer.send(binary, true);
        got.set_value(peer.read());
        peer.close();
    });
    const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws/id";
    run([&]() -> boost::asio::awaitable<void> {
        auto stream = co_await connect_websocket(url, 5000);
        EXPECT_OK(stream);
        if (!stream.ok()) co_return;
        EXPECT_EQ(stream->send_timeout(), 5000u);
        EXPECT_FALSE(stream->cipher().has_value());
        EXPECT_EQ(stream->addr().port(), server.port());
        auto a = co_await stream->next();
        EXPECT_TRUE(a.ok() && a->has_value() && text_of(**a) == "hello");
        auto b = co_await stream->next();  // the ping in between is not seen
        EXPECT_TRUE(b.ok() && b->has_value() && text_of(**b) == binary);
        std::vector<std::uint8_t> body{'a', 'b'};
        auto sent = co_await stream->send_bytes(std::move(body));
        EXPECT_OK(sent);
        auto end = co_await stream->next();
        EXPECT_TRUE(end.ok() && !end->has_value());
        auto again = co_await stream->next();
        EXPECT_TRUE(again.ok() && !again->has_value());
    }());
    EXPECT_EQ(got.get_future().get(), "ab");
    // ws:// is never remembered
    EXPECT_EQ(tls::cached_tls_type("wss://127.0.0.1:" + std::to_string(server.port())), std::nullopt);
}

TEST_F(WsStream, TimeoutGivesEndAndTheCutShortReadDeliversLater) {
    std::promise<void> go;
    auto go_future = go.get_future();
    test::WsTestServer server([&](test::WsPeer& peer) {
        go_future.wait();
        peer.send("late", true);
        peer.read();
    });
    const std::string url = "ws://127.0.0.1:" + std::to_string(server.port());
    run([&]() -> boost::asio::awaitable<void> {
        auto stream = co_await connect_websocket(url, 5000);
        EXPECT_OK(stream);
        if (!stream.ok()) co_return;
        auto none = co_await stream->next_timeout(50);
        EXPECT_TRUE(none.ok() && !none->has_value());
        go.set_value();
        auto late = co_await stream->next_timeout(5000);
        EXPECT_TRUE(late.ok() && late->has_value() && text_of(**late) == "late");
    }());
}

TEST_F(WsStream, CipherDecryptsBinaryKeepsTextAndSurvivesBadFrames) {
    tcp::FrameKey key{};
    key[0] = 7;
    tcp::FrameCipher sender(key);
    const auto sealed1 = sender.encrypt(std::vector<std::uint8_t>{'o', 'n', 'e'});
    const auto sealed2 = sender.encrypt(std::vector<std::uint8_t>{'t', 'w', 'o'});
    test::WsTestServer server([&](test::WsPeer& peer) {
        peer.send("plain text", false);
        peer.send(std::string(sealed1.begin(), sealed1.end()), true);
        peer.send("garbage that does not open", true);  // uses up the counter of frame 2
        peer.send("x", true);                           // under 2 bytes: clear
        peer.read();
    });
    (void)sealed2;
    tcp::FrameCipher sender2(key, 0);
    const auto url = "ws://127.0.0.1:" + std::to_string(server.port());
    run([&]() -> boost::asio::awaitable<void> {
        auto stream = co_await connect_websocket(url, 5000);
        EXPECT_OK(stream);
        if (!stream.ok()) co_return;
        stream->install_cipher(tcp::FrameCipher(key));
        auto t = co_await stream->next();
        EXPECT_TRUE(t.ok() && text_of(**t) == "plain text");
        auto one = co_await stream->next();
        EXPECT_TRUE(one.ok() && text_of(**one) == "one");
        auto bad = co_await stream->next();
        EXPECT_THAT(bad, IsErrorWith("decryption error"));
        auto x = co_await stream->next();
        EXPECT_TRUE(x.ok() && text_of(**x) == "x");
        EXPECT_EQ(stream->cipher()->recv_counter(), 2u);
    }());
}

TEST_F(WsStream, ResetWithoutCloseIsAProtocolErrorThenEnd) {
    test::WsTestServer server([&](test::WsPeer&) {});  // the server drops the connection
    const auto url = "ws://127.0.0.1:" + std::to_string(server.port());
    log::ScopedCapture capture;
    run([&]() -> boost::asio::awaitable<void> {
        auto stream = co_await connect_websocket(url, 5000);
        EXPECT_OK(stream);
        if (!stream.ok()) co_return;
        auto err = co_await stream->next();
        EXPECT_THAT(err, IsErrorWith(StartsWith("WebSocket protocol error: ")));
        auto end = co_await stream->next();
        EXPECT_TRUE(end.ok() && !end->has_value());
    }());
    EXPECT_EQ(count(capture, log::Level::Error, ""), 1u);
}

TEST_F(WsStream, RefusedUpgradeTexts) {
    struct Case {
        const char* answer;
        const char* prefix;
        const char* suffix;
    };
    const Case cases[] = {
        {"HTTP/1.1 301 Moved Permanently\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n", "WebSocket connection failed (",
         "). The server may not support WebSocket."},
        {"HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n", "WebSocket connection failed (",
         "). The server may not support WebSocket."},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "WebSocket error: ", ""},
    };
    for (const Case& c : cases) {
        std::string request;
        test::WsTestServer server(test::RawScript([&](boost::asio::ip::tcp::socket& s) {
            boost::asio::read_until(s, boost::asio::dynamic_buffer(request), "\r\n\r\n");
            boost::asio::write(s, boost::asio::buffer(std::string(c.answer)));
            s.shutdown(boost::asio::ip::tcp::socket::shutdown_send);
            char buf[256];
            boost::system::error_code ec;
            while (!ec) s.read_some(boost::asio::buffer(buf), ec);  // until the client closes
        }));
        const auto url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws/id";
        log::ScopedCapture capture;
        auto result = run(connect_websocket(url, 5000));
        ASSERT_THAT(result, IsError());
        EXPECT_TRUE(result.error().text.starts_with(c.prefix)) << result.error().text;
        EXPECT_TRUE(result.error().text.ends_with(c.suffix)) << result.error().text;
        EXPECT_EQ(count(capture, log::Level::Error, "WebSocket connection failed with tls_type Plain: " + url), 1u);
        // the standard opening handshake and nothing more
        EXPECT_TRUE(request.starts_with("GET /ws/id HTTP/1.1\r\n")) << request;
        EXPECT_NE(request.find("Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"), std::string::npos);
        EXPECT_NE(request.find("Sec-WebSocket-Version: 13\r\n"), std::string::npos);
        EXPECT_EQ(request.find("User-Agent"), std::string::npos) << request;
    }
}

TEST_F(WsStream, TrustedCertificateConnectsOnceAndIsRemembered) {
    const auto cert = test::make_test_certificate();
    trust(cert);
    test::WsTestServer server([&](test::WsPeer& peer) { peer.send("tls", true); peer.read(); }, &cert);
    allow_fallback("Y");
    int expected_accepts = 0;
    for (const std::string host : {"localhost", "127.0.0.1"}) {  // a name and an address of the certificate
        const auto url = "wss://" + host + ":" + std::to_string(server.port()) + "/ws/id";
        run([&]() -> boost::asio::awaitable<void> {
            auto stream = co_await connect_websocket(url, 5000);
            EXPECT_OK(stream);
            if (!stream.ok()) co_return;
            auto f = co_await stream->next();
            EXPECT_TRUE(f.ok() && f->has_value() && text_of(**f) == "tls");
        }());
        EXPECT_EQ(server.accepted(), ++expected_accepts) << host;
        EXPECT_EQ(tls::cached_tls_type(url), TlsType::LibraryTls);
        EXPECT_EQ(tls::cached_accept_invalid_cert(url), false);  // an undecided success stores false
    }
}

TEST_F(WsStream, UntrustedCertificateFallsBackToNoChecksWhenAllowed) {
    const auto cert = test::make_test_certificate();
    test::WsTestServer server([&](test::WsPeer& peer) { peer.send("ok", true); peer.read(); }, &cert);
    const auto url = "wss://localhost:" + std::to_string(server.port());
    allow_fallback("Y");
    log::ScopedCapture capture;
    run([&]() -> boost::asio::awaitable<void> {
        auto stream = co_await connect_websocket(url, 5000);  // released inside the runtime
        EXPECT_OK(stream);
    }());
    EXPECT_EQ(server.accepted(), 2);
    EXPECT_EQ(count(capture, log::Level::Warn, " failed, try accept invalid certs: " + url), 1u);
    EXPECT_EQ(tls::cached_tls_type(url), TlsType::LibraryTls);
    EXPECT_EQ(tls::cached_accept_invalid_cert(url), true);
}

TEST_F(WsStream, UntrustedCertificateWithoutFallbackTriesSystemTlsThenFails) {
    const auto cert = test::make_test_certificate();
    test::WsTestServer server([&](test::WsPeer& peer) { peer.read(); }, &cert);
    const auto url = "wss://localhost:" + std::to_string(server.port());
    log::ScopedCapture capture;
    auto result = run(connect_websocket(url, 5000));
    ASSERT_THAT(result, IsError());
    EXPECT_TRUE(result.error().text.starts_with("WebSocket error: ")) << result.error().text;
    EXPECT_EQ(server.accepted(), 2);
    EXPECT_EQ(count(capture, log::Level::Warn, "failed, try system-tls: " + url), 1u);
    EXPECT_EQ(count(capture, log::Level::Error, "WebSocket connection failed with tls_type SystemTls: " + url), 1u);
    EXPECT_EQ(tls::cached_tls_type(url), std::nullopt);
}

TEST_F(WsStream, FullChainWalksFourAttemptsAndCachedChoiceMakesOne) {
    // Nothing speaks TLS here: every attempt fails at the TLS step.
    test::WsTestServer server(test::RawScript([](boost::asio::ip::tcp::socket& s) {
        boost::asio::write(s, boost::asio::buffer(std::string("not tls\r\n\r\n")));
    }));
    const auto url = "wss://localhost:" + std::to_string(server.port());
    allow_fallback("Y");
    {
        log::ScopedCapture capture;
        auto result = run(connect_websocket(url, 5000));
        ASSERT_THAT(result, IsError());
        EXPECT_EQ(server.accepted(), 4);
        EXPECT_EQ(count(capture, log::Level::Warn, "WebSocket connection with "), 3u);
        EXPECT_EQ(count(capture, log::Level::Error, "tls_type SystemTls"), 1u);
    }
    tls::remember_tls_choice(url, TlsType::SystemTls, true);
    auto again = run(connect_websocket(url, 5000));
    EXPECT_THAT(again, IsError());
    EXPECT_EQ(server.accepted(), 5);
}

TEST_F(WsStream, SystemTlsWithoutChecksCarriesMessagesBothWays) {
    const auto cert = test::make_test_certificate();
    std::promise<std::string> got;
    test::WsTestServer server(
        [&](test::WsPeer& peer) {
            peer.send(std::string(70000, 'z'), true);
            got.set_value(peer.read());
            peer.close();
        },
        &cert);
    const auto url = "wss://localhost:" + std::to_string(server.port());
    allow_fallback("Y");
    tls::remember_tls_choice(url, TlsType::SystemTls, true);
    run([&]() -> boost::asio::awaitable<void> {
        auto stream = co_await connect_websocket(url, 5000);
        EXPECT_OK(stream);
        if (!stream.ok()) co_return;
        auto big = co_await stream->next();
        EXPECT_TRUE(big.ok() && big->has_value() && (**big).size() == 70000u);
        std::vector<std::uint8_t> body{'h', 'i'};
        auto sent = co_await stream->send_bytes(std::move(body));
        EXPECT_OK(sent);
        auto end = co_await stream->next();
        EXPECT_TRUE(end.ok() && !end->has_value());
    }());
    EXPECT_EQ(got.get_future().get(), "hi");
    EXPECT_EQ(server.accepted(), 1);
}

TEST_F(WsStream, SystemTlsChecksCertificatesAgainstTheSystemTrustSettings) {
    const auto cert = test::make_test_certificate();
    test::WsTestServer server([&](test::WsPeer& peer) { peer.send("checked", true); peer.read(); }, &cert);
    const auto url = "wss://localhost:" + std::to_string(server.port());
    const auto connect_once = [&] {
        tls::clear_tls_caches();
        tls::remember_tls_choice(url, TlsType::SystemTls, false);  // one attempt, checks on
        return run([&]() -> boost::asio::awaitable<std::string> {
            auto stream = co_await connect_websocket(url, 5000);
            if (!stream.ok()) co_return stream.error().text;
            auto f = co_await stream->next();
            co_return f.ok() && f->has_value() ? text_of(**f) : std::string("no frame");
        }());
    };
    {
        test::ScopedSystemTrust trust({cert.cert_pem});
        EXPECT_EQ(connect_once(), "checked");
    }
    EXPECT_TRUE(connect_once().starts_with("WebSocket error: "));  // the machine's roots know no test CA
    EXPECT_EQ(server.accepted(), 2);
}

TEST_F(WsStream, SendOnAConnectionThatDoesNotDrainHitsTheSendTimeout) {
    std::promise<void> release;
    auto released = release.get_future().share();
    test::WsTestServer server([released](test::WsPeer&) { released.wait(); });  // never reads
    const auto url = "ws://127.0.0.1:" + std::to_string(server.port());
    run([&]() -> boost::asio::awaitable<void> {
        auto stream = co_await connect_websocket(url, 300);
        EXPECT_OK(stream);
        if (!stream.ok()) co_return;
        Result<void> sent = ok();
        for (int i = 0; i < 64 && sent.ok(); ++i) {  // fills both socket buffers
            sent = co_await stream->send_bytes(std::vector<std::uint8_t>(1 << 20, 0x41));
        }
        EXPECT_THAT(sent, IsErrorWith("deadline has elapsed"));
        auto end = co_await stream->next();  // the cut-short send closed the connection
        EXPECT_TRUE(end.ok() && !end->has_value());
    }());
    release.set_value();
}

TEST_F(WsStream, DeadlineEndsTheChainAtTheFirstAttempt) {
    std::promise<void> release;
    auto released = release.get_future().share();
    test::WsTestServer server(test::RawScript([released](boost::asio::ip::tcp::socket&) { released.wait(); }));
    const auto url = "wss://localhost:" + std::to_string(server.port());
    allow_fallback("Y");
    auto result = run(connect_websocket(url, 200));
    release.set_value();
    ASSERT_THAT(result, IsErrorWith("deadline has elapsed"));
    EXPECT_EQ(tls::cached_tls_type(url), std::nullopt);
}

TEST_F(WsStream, UnbuildableRequestFailsAtOnce) {
    // Not URIs, no host, an empty host, a port that is no number or does not fit, no ws scheme;
    // a custom server "my host:21116" makes the first.
    for (const char* url : {"wss://my host/ws/id", "wss://", "ws://:80/x", "wss://host:port/", "ws://host:65536/",
                            "ws://[::1/x", "http://host/", "ws:/path"}) {
        log::ScopedCapture capture;
        auto result = run(connect_websocket(url, 1000));
        EXPECT_THAT(result, IsError()) << url;
        EXPECT_TRUE(capture.sink().records().empty()) << url;
    }
}

// The close-on-exec flag of the client socket connected to `port` on loopback.
std::optional<bool> client_socket_cloexec(unsigned short port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.ss_family != AF_INET) continue;
        if (ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port) != port) continue;
        return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
    }
    return std::nullopt;
}

TEST_F(WsStream, EveryConnectionsSocketIsCloseOnExec) {
    const auto cert = test::make_test_certificate();
    trust(cert);
    test::ScopedSystemTrust system_trust({cert.cert_pem});
    test::WsTestServer plain([&](test::WsPeer& peer) { peer.read(); });
    test::WsTestServer secure([&](test::WsPeer& peer) { peer.read(); }, &cert);
    struct Case {
        std::string url;
        std::optional<TlsType> cached;
        unsigned short port;
    };
    const Case cases[] = {
        {"ws://127.0.0.1:" + std::to_string(plain.port()), std::nullopt, plain.port()},
        {"wss://localhost:" + std::to_string(secure.port()), TlsType::LibraryTls, secure.port()},
        {"wss://localhost:" + std::to_string(secure.port()), TlsType::SystemTls, secure.port()},
    };
    for (const Case& c : cases) {
        tls::clear_tls_caches();
        if (c.cached) tls::remember_tls_choice(c.url, *c.cached, false);
        run([&]() -> boost::asio::awaitable<void> {
            auto stream = co_await connect_websocket(c.url, 5000);
            EXPECT_OK(stream) << c.url << (stream.ok() ? "" : stream.error().text);
            EXPECT_EQ(client_socket_cloexec(c.port), std::optional<bool>(true)) << c.url;
        }());
    }
}

TEST_F(WsStream, SystemTlsConnectorThatCannotBeMadeFailsBeforeAnyConnection) {
    test::WsTestServer server([&](test::WsPeer& peer) { peer.read(); });
    const auto url = "wss://localhost:" + std::to_string(server.port());
    allow_fallback("Y");
    tls::remember_tls_choice(url, TlsType::SystemTls, false);
    tls::clear_tls_caches();
    tls::remember_tls_choice(url, TlsType::SystemTls, false);
    // A trust store whose text does not parse: the system TLS client cannot make its connector.
    test::ScopedSystemTrust broken({"-----BEGIN CERTIFICATE-----\nnot base64 @@@\n-----END CERTIFICATE-----\n"});
    {
        tls::clear_tls_caches();
        test::fill_layer(config::override_settings(), {});  // fallback off: checks stay on
        tls::remember_tls_choice(url, TlsType::SystemTls, false);
        log::ScopedCapture capture;
        auto result = run(connect_websocket(url, 2000));
        ASSERT_THAT(result, IsError());
        EXPECT_FALSE(result.error().text.starts_with("WebSocket error: ")) << result.error().text;
        EXPECT_TRUE(capture.sink().records().empty());
        EXPECT_EQ(server.accepted(), 0);
    }
}

// The client's socket to the loopback server at `port`, found among this process's descriptors
// (the server's own sockets have other peers); -1 when there is none.
int client_socket_to(unsigned short port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
            ntohs(peer.sin_port) == port) {
            return fd;
        }
    }
    return -1;
}

bool set_receive_buffer(unsigned short server_port, int bytes) {
    const int fd = client_socket_to(server_port);
    return fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

// One server per transport of the WebSocket stream: plain TCP, the linked TLS library, the
// system TLS client (each with its certificate checks on).
struct TransportCase {
    const char* name;
    std::optional<TlsType> tls;
};
constexpr TransportCase kTransports[] = {{"plain", std::nullopt},
                                         {"library TLS", TlsType::LibraryTls},
                                         {"system TLS", TlsType::SystemTls}};

// Starts `script` behind `transport` and gives the URL that reaches it.
std::string serve(std::optional<test::WsTestServer>& server, const TransportCase& transport,
                  const test::TestCertificate& cert, test::WsScript script) {
    if (transport.tls) {
        server.emplace(std::move(script), &cert);
    } else {
        server.emplace(std::move(script));
    }
    const auto url = (transport.tls ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(server->port());
    tls::clear_tls_caches();
    if (transport.tls) tls::remember_tls_choice(url, *transport.tls, false);
    return url;
}

// A message that lies whole on the client's socket before the first receive (the server has
// seen every byte acknowledged) is that receive's result with a limit of 0, on every transport
// and whatever its size: within one TLS record, just past one, past a segment, and far larger.
TEST_F(WsStream, MessageWaitingWholeIsTheFirstZeroLimitReceivesResult) {
    struct WaitingCase {
        std::size_t size;
        bool raise_receive_buffer;  // the default buffer cannot hold it whole
    };
    constexpr WaitingCase kWaiting[] = {{1, false},     {1400, false},       {1600, false},      {16500, false},
                                        {18500, false}, {100 * 1024, false}, {300 * 1024, true}};
    // Room for the largest message whole, with its WebSocket and TLS framing.
    constexpr int kRaisedReceiveBuffer = 2 << 20;
    // What is checked is that waiting input is taken whole, not how soon a busy machine passes it
    // up: the grace is widened to a hang guard, and a receive that ends early still fails here.
    test::ScopedSeam wide_grace(&websocket::detail::set_grace_after_deadline_for_testing,
                                std::chrono::milliseconds(30'000));
    const auto cert = test::make_test_certificate();
    trust(cert);
    test::ScopedSystemTrust system_trust({cert.cert_pem});
    for (const TransportCase& transport : kTransports) {
        for (const WaitingCase& c : kWaiting) {
            SCOPED_TRACE(::testing::Message() << transport.name << ", " << c.size << " bytes");
            const std::string message(c.size, 'q');
            std::promise<void> go;
            auto go_future = go.get_future().share();
            std::promise<bool> received;
            std::optional<test::WsTestServer> server;
            const auto url = serve(server, transport, cert, [&](test::WsPeer& peer) {
                go_future.wait();
                peer.send(message, true);
                received.set_value(peer.wait_until_received());
                peer.read();  // until the client goes
            });
            run([&]() -> boost::asio::awaitable<void> {
                auto stream = co_await connect_websocket(url, 5000);
                EXPECT_OK(stream);
                if (!stream.ok()) co_return;
                if (c.raise_receive_buffer) {
                    EXPECT_TRUE(set_receive_buffer(server->port(), kRaisedReceiveBuffer));
                }
                go.set_value();
                auto lies_whole = received.get_future();
                EXPECT_EQ(lies_whole.wait_for(std::chrono::seconds(60)), std::future_status::ready);
                EXPECT_TRUE(lies_whole.get()) << "the message never lay whole on the client's socket";
                auto got = co_await stream->next_timeout(0);
                EXPECT_TRUE(got.ok() && got->has_value() && text_of(**got) == message);
                auto none = co_await stream->next_timeout(0);  // nothing more: the end at once
                EXPECT_TRUE(none.ok() && !none->has_value());
            }());
        }
    }
}

// A message still arriving when a zero-limit receive begins does not hold it: the receive takes
// what was waiting and ends soon, without the message (its tail was not there yet), however
// fast the rest comes; nothing it took is lost, and a receive with room gets the message whole.
TEST_F(WsStream, BytesArrivingAfterAReceiveBeganDoNotExtendIt) {
    // Far more than the client's receive buffer, set to kSmallReceiveBuffer, can hold.
    constexpr std::size_t kStreamingMessage = 8u << 20;
    constexpr int kSmallReceiveBuffer = 256 * 1024;
    const auto cert = test::make_test_certificate();
    trust(cert);
    test::ScopedSystemTrust system_trust({cert.cert_pem});
    std::string message(kStreamingMessage, 's');
    for (std::size_t i = 0; i < message.size(); i += 4096) message[i] = static_cast<char>('a' + (i / 4096) % 26);
    for (const TransportCase& transport : kTransports) {
        SCOPED_TRACE(transport.name);
        std::promise<void> go;
        auto go_future = go.get_future().share();
        std::optional<test::WsTestServer> server;
        const auto url = serve(server, transport, cert, [&](test::WsPeer& peer) {
            go_future.wait();
            peer.send(message, true);
            peer.read();
        });
        run([&]() -> boost::asio::awaitable<void> {
            auto stream = co_await connect_websocket(url, 5000);
            EXPECT_OK(stream);
            if (!stream.ok()) co_return;
            EXPECT_TRUE(set_receive_buffer(server->port(), kSmallReceiveBuffer));
            go.set_value();
            for (int call = 0; call < 3; ++call) {
                const auto start = std::chrono::steady_clock::now();
                auto none = co_await stream->next_timeout(0);
                const auto took = std::chrono::steady_clock::now() - start;
                EXPECT_TRUE(none.ok() && !none->has_value()) << "call " << call;
                EXPECT_LT(took, kGraceAfterDeadline + std::chrono::seconds(3)) << "call " << call;
            }
            auto whole = co_await stream->next_timeout(60'000);
            EXPECT_TRUE(whole.ok() && whole->has_value() && text_of(**whole) == message);
        }());
    }
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Large enough that its write stays pending while the peer does not read.
const std::size_t kUndrainedMessage = 16u << 20;
// How long the peer may take to drain that message once it reads: only a guard against a hang.
constexpr auto kDrainHangGuard = std::chrono::seconds(90);

// Races a send against a timer of the caller's own, as a caller that gives up on it does.
boost::asio::awaitable<bool> send_abandoned_after(FramedWebSocketStream& stream, std::vector<std::uint8_t> body,
                                                   std::chrono::milliseconds after) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, after);
    auto outcome = co_await (stream.send_bytes(std::move(body)) || timer.async_wait(boost::asio::use_awaitable));
    co_return outcome.index() == 1;
}

// A send given up on by its caller leaves its write running: the next send waits for it and
// then goes out (the peer gets both, in order); a send whose own deadline passes while it still
// waits returns "deadline has elapsed" without sending anything, and the connection goes on.
TEST_F(WsStream, SendBehindAnAbandonedWriteWaitsForItOrTimesOutWithoutStarting) {
    for (const bool behind_times_out : {false, true}) {
        SCOPED_TRACE(behind_times_out);
        std::promise<void> drain;
        auto drain_now = drain.get_future().share();
        std::promise<std::vector<std::string>> received;
        test::WsTestServer server([&](test::WsPeer& peer) {
            drain_now.wait();
            std::vector<std::string> got;
            for (std::string m; (m = peer.read()) != "end";) got.push_back(m.size() > 16 ? "big:" + std::to_string(m.size()) : m);
            received.set_value(got);
        });
        const auto url = "ws://127.0.0.1:" + std::to_string(server.port());
        run([&]() -> boost::asio::awaitable<void> {
            auto stream = co_await connect_websocket(url, 1000);
            EXPECT_OK(stream);
            if (!stream.ok()) co_return;
            const bool abandoned = co_await send_abandoned_after(
                *stream, std::vector<std::uint8_t>(kUndrainedMessage, 'A'), std::chrono::milliseconds(100));
            EXPECT_TRUE(abandoned);
            if (behind_times_out) {
                auto waited = co_await stream->send_bytes(bytes_of("X"));
                EXPECT_THAT(waited, IsError());
                EXPECT_EQ(waited.ok() ? "" : waited.error().text, "deadline has elapsed");
            }
            drain.set_value();
            // Each try that meets its deadline behind the big write sends nothing, so the tries go
            // on until that write is out, however long the machine takes to move it.
            Result<void> next = Error(std::string("not sent"));
            const auto guard = std::chrono::steady_clock::now() + kDrainHangGuard;
            while (!next.ok() && std::chrono::steady_clock::now() < guard) {
                next = co_await stream->send_bytes(bytes_of("B"));
                if (!next.ok()) {
                    EXPECT_EQ(next.error().text, "deadline has elapsed");
                }
            }
            EXPECT_OK(next);
            EXPECT_OK(co_await stream->send_bytes(bytes_of("end")));
        }());
        auto got = received.get_future();
        ASSERT_EQ(got.wait_for(kDrainHangGuard), std::future_status::ready);
        EXPECT_EQ(got.get(), (std::vector<std::string>{"big:" + std::to_string(kUndrainedMessage), "B"}));
    }
}

// A send that times out closes the connection, but a message whose read had completed before is
// delivered first; then the end of the stream.
TEST_F(WsStream, MessageReadBeforeASendTimeOutIsDeliveredBeforeTheEnd) {
    std::promise<void> go;
    auto go_now = go.get_future().share();
    std::promise<void> release;
    auto released = release.get_future().share();
    test::WsTestServer server([&](test::WsPeer& peer) {
        go_now.wait();
        peer.send("already here", true);
        released.wait();  // never reads
    });
    const auto url = "ws://127.0.0.1:" + std::to_string(server.port());
    run([&]() -> boost::asio::awaitable<void> {
        auto stream = co_await connect_websocket(url, 300);
        EXPECT_OK(stream);
        if (!stream.ok()) co_return;
        auto none = co_await stream->next_timeout(10);  // leaves a read pending
        EXPECT_TRUE(none.ok() && !none->has_value());
        go.set_value();
        auto sent = co_await stream->send_bytes(std::vector<std::uint8_t>(kUndrainedMessage, 'A'));
        EXPECT_THAT(sent, IsError());
        EXPECT_EQ(sent.ok() ? "" : sent.error().text, "deadline has elapsed");
        auto delivered = co_await stream->next();
        EXPECT_TRUE(delivered.ok() && delivered->has_value() && text_of(**delivered) == "already here");
        auto end = co_await stream->next();
        EXPECT_TRUE(end.ok() && !end->has_value());
    }());
    release.set_value();
}

// A read left pending by a short deadline, on a stream that is then dropped, is destroyed with
// the runtime that never runs again; nothing it holds outlives the memory it was made from (the
// address sanitizer checks).
TEST_F(WsStream, RuntimeDestroyedWhileAReadIsPendingFreesItCleanly) {
    const auto cert = test::make_test_certificate();
    trust(cert);
    test::ScopedSystemTrust system_trust({cert.cert_pem});
    const auto script = [](test::WsPeer& peer) { peer.read(); };  // until the client goes away
    test::WsTestServer plain(script);
    test::WsTestServer secure(script, &cert);
    const std::pair<std::string, std::optional<TlsType>> cases[] = {
        {"ws://127.0.0.1:" + std::to_string(plain.port()), std::nullopt},
        {"wss://localhost:" + std::to_string(secure.port()), TlsType::LibraryTls},
        {"wss://localhost:" + std::to_string(secure.port()), TlsType::SystemTls},
    };
    for (const auto& [url, cached] : cases) {
        tls::clear_tls_caches();
        if (cached) tls::remember_tls_choice(url, *cached, false);
        auto io = std::make_unique<boost::asio::io_context>();
        test::run(*io, [&]() -> boost::asio::awaitable<void> {
            auto stream = co_await connect_websocket(url, 5000);
            EXPECT_OK(stream) << url;
            if (!stream.ok()) co_return;
            auto none = co_await stream->next_timeout(20);
            EXPECT_TRUE(none.ok() && !none->has_value()) << url;
        }());
        io.reset();
    }
}

// Blocks the I/O thread for 700 ms once a send has waited 100 ms, after letting the peer drain.
boost::asio::awaitable<void> block_io_while_draining(
    std::shared_ptr<std::optional<std::chrono::steady_clock::time_point>> pending_since, std::promise<void>& drain) {
    boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
    for (;;) {
        tick.expires_after(std::chrono::milliseconds(10));
        co_await tick.async_wait(boost::asio::use_awaitable);
        if (*pending_since && std::chrono::steady_clock::now() - **pending_since > std::chrono::milliseconds(100)) break;
    }
    drain.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
}

// A send whose write finishes while its deadline passes, in the same pass of a blocked I/O
// thread: the send reports what the write did, and a reported success leaves the connection
// usable. Repeated, since the two completions come in either order.
TEST_F(WsStream, SendWhoseWriteFinishesAsItsDeadlinePassesIsNeverUndone) {
    for (int round = 0; round < 3; ++round) {
        std::promise<void> drain;
        auto drain_now = drain.get_future().share();
        std::atomic<std::size_t> received{0};
        std::promise<std::size_t> total;
        test::WsTestServer server([&](test::WsPeer& peer) {
            drain_now.wait();
            for (;;) {
                const std::string m = peer.read();
                if (m == "end") break;
                received += m.size();
            }
            total.set_value(received);
        });
        const auto url = "ws://127.0.0.1:" + std::to_string(server.port());
        std::size_t sent_bytes = 0;
        bool ended_by_deadline = false;
        boost::asio::io_context io;
        test::run(io, [&]() -> boost::asio::awaitable<void> {
            auto stream = co_await connect_websocket(url, 300);
            EXPECT_OK(stream);
            if (!stream.ok()) co_return;
            auto pending_since = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
            boost::asio::co_spawn(io, block_io_while_draining(pending_since, drain), boost::asio::detached);
            for (int i = 0; i < 100000; ++i) {
                *pending_since = std::chrono::steady_clock::now();
                auto sent = co_await stream->send_bytes(std::vector<std::uint8_t>(3000, 0x42));
                pending_since->reset();
                if (!sent.ok()) {
                    EXPECT_EQ(sent.error().text, "deadline has elapsed");
                    ended_by_deadline = true;
                    auto end = co_await stream->next_timeout(100);
                    EXPECT_TRUE(end.ok() && !end->has_value());
                    co_return;
                }
                sent_bytes += 3000;
                if (drain_now.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
            }
            // The send that raced its deadline reported success: the connection is still healthy.
            auto more = co_await stream->send_bytes(std::vector<std::uint8_t>(3000, 0x43));
            EXPECT_OK(more);
            sent_bytes += 3000;
            std::vector<std::uint8_t> marker(3);
            marker[0] = 'e', marker[1] = 'n', marker[2] = 'd';
            auto end = co_await stream->send_bytes(std::move(marker));
            EXPECT_OK(end);
        }());
        io.run();  // the blocker's sleep and what the stream left
        if (!ended_by_deadline) {
            auto got = total.get_future();
            ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            EXPECT_EQ(got.get(), sent_bytes);
        } else if (drain_now.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            drain.set_value();
        }
    }
}

}  // namespace
}  // namespace qel::websocket
