// The WebSocket stream against an independent server (python3-websockets) over plain TCP, the
// linked TLS library and the system TLS client, with TLS 1.2 and with TLS 1.3 servers that send
// session tickets right after the handshake (two, or more than a hundred in front of the data).
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/python_peer.hpp"
#include "support/result_matchers.hpp"
#include "support/run.hpp"
#include "support/system_trust.hpp"
#include "support/temp_home.hpp"
#include "support/test_cert.hpp"
#include "support/tls_home.hpp"
#include "verifier/roots.hpp"
#include "websocket/framed_websocket_stream.hpp"

namespace qel::websocket {
namespace {

using tls::TlsType;

const std::string kPeerScript = std::string(TW_TEST_PEERS_DIR) + "/websocket_peer.py";

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

struct PeerCase {
    const char* name;
    std::optional<TlsType> tls;  // none: ws://
    bool tls13;
    int tickets = 0;  // 0: the server's default
};

class IndependentPeer : public test::TlsHome, public ::testing::WithParamInterface<PeerCase> {
protected:
    // Starts the peer of this case and trusts its certificate; gives the URL to connect to.
    std::string start_peer() {
        const PeerCase c = GetParam();
        const auto cert = test::make_test_certificate();
        const auto cert_path = dir_.path() / "cert.pem";
        const auto key_path = dir_.path() / "key.pem";
        test::write_text_file(cert_path, cert.cert_pem);
        test::write_text_file(key_path, cert.key_pem);
        std::vector<std::string> args;
        if (c.tls) args = {"--cert", cert_path.string(), "--key", key_path.string()};
        if (c.tls13) args.push_back("--tls13");
        if (c.tickets > 0) args.insert(args.end(), {"--tickets", std::to_string(c.tickets)});
        peer_.emplace(kPeerScript, args);
        // Checks stay on: the library trusts the test CA through SSL_CERT_FILE, the system TLS
        // client through the system trust settings.
        ::setenv(verifier::kCertFileEnv, cert_path.c_str(), 1);
        system_trust_.emplace(std::vector<std::string>{cert.cert_pem});
        const std::string url =
            (c.tls ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(peer_->port()) + "/ws/id";
        if (c.tls) tls::remember_tls_choice(url, *c.tls, false);
        return url;
    }

    std::optional<test::PythonPeer> peer_;
    std::optional<test::ScopedSystemTrust> system_trust_;
};

// Messages both ways (text and binary, a ping in between, large ones), then the peer's close.
TEST_P(IndependentPeer, CarriesMessagesBothWaysAndEndsAtTheClose) {
    const std::string url = start_peer();
    test::run([&]() -> boost::asio::awaitable<void> {
        auto stream = co_await connect_websocket(url, 5000);
        EXPECT_OK(stream);
        if (!stream.ok()) co_return;
        EXPECT_EQ(stream->addr().port(), peer_->port());

        const std::string small = "hello";
        EXPECT_OK(co_await stream->send_bytes(bytes_of(small)));
        auto echo = co_await stream->next_timeout(5000);
        EXPECT_TRUE(echo.ok() && echo->has_value() && (**echo).to_string() == small);

        const std::string large(300 * 1024, 'x');
        EXPECT_OK(co_await stream->send_bytes(bytes_of(large)));
        auto large_echo = co_await stream->next_timeout(5000);
        EXPECT_TRUE(large_echo.ok() && large_echo->has_value() && (**large_echo).to_string() == large);

        EXPECT_OK(co_await stream->send_bytes(bytes_of("big:200000")));
        auto big = co_await stream->next_timeout(5000);
        EXPECT_TRUE(big.ok() && big->has_value() && (**big).size() == 200000u);

        EXPECT_OK(co_await stream->send_bytes(bytes_of("text:written as text")));
        auto text = co_await stream->next_timeout(5000);
        EXPECT_TRUE(text.ok() && text->has_value() && (**text).to_string() == "written as text");

        // The peer's ping is answered by the client and not seen by the caller.
        EXPECT_OK(co_await stream->send_bytes(bytes_of("ping")));
        auto after_ping = co_await stream->next_timeout(5000);
        EXPECT_TRUE(after_ping.ok() && after_ping->has_value() && (**after_ping).to_string() == "after-ping");

        EXPECT_OK(co_await stream->send_bytes(bytes_of("close")));
        auto end = co_await stream->next_timeout(5000);
        EXPECT_TRUE(end.ok() && !end->has_value());
        auto again = co_await stream->next();
        EXPECT_TRUE(again.ok() && !again->has_value());
    }());
}

// A peer that floods pings and never reads: the pings are taken and answered, but a receive
// still ends within the grace after its deadline, not when the flood ends (the peer hangs up
// after 30 s); the 3 s beyond only keep a busy machine from failing it.
TEST_P(IndependentPeer, PingFloodDoesNotHoldAReceivePastItsDeadline) {
    const std::string url = start_peer();
    test::run([&]() -> boost::asio::awaitable<void> {
        auto stream = co_await connect_websocket(url, 5000);
        EXPECT_OK(stream);
        if (!stream.ok()) co_return;
        EXPECT_OK(co_await stream->send_bytes(bytes_of("flood")));
        for (const std::uint64_t limit : {300u, 0u, 300u}) {
            const auto start = std::chrono::steady_clock::now();
            auto none = co_await stream->next_timeout(limit);
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_TRUE(none.ok() && !none->has_value());
            EXPECT_LT(took, std::chrono::milliseconds(limit) + kGraceAfterDeadline + std::chrono::seconds(3))
                << "limit " << limit;
        }
    }());
}

INSTANTIATE_TEST_SUITE_P(
    Transports, IndependentPeer,
    ::testing::Values(PeerCase{"Plain", std::nullopt, false}, PeerCase{"LibraryTls12", TlsType::LibraryTls, false},
                      PeerCase{"LibraryTls13", TlsType::LibraryTls, true},
                      PeerCase{"SystemTls12", TlsType::SystemTls, false},
                      PeerCase{"SystemTls13WithTickets", TlsType::SystemTls, true},
                      PeerCase{"SystemTls13ManyTickets", TlsType::SystemTls, true, 150}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel::websocket
