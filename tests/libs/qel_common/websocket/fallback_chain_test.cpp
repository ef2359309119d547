// The TLS fallback chain of the WebSocket connect against a TLS WebSocket server whose test CA
// is trusted by the linked TLS library only, by the system TLS client only, or by neither,
// with "allow-insecure-tls-fallback" on and off, a cached choice, and a front that refuses
// the first connections: the attempts in order and what is remembered for the domain.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/log.hpp"
#include "support/run.hpp"
#include "support/scripted_peer.hpp"
#include "support/system_trust.hpp"
#include "support/temp_home.hpp"
#include "support/test_cert.hpp"
#include "support/tls_home.hpp"
#include "support/ws_test_server.hpp"
#include "verifier/roots.hpp"
#include "websocket/framed_websocket_stream.hpp"

namespace qel::websocket {
namespace {

using tls::TlsType;

enum class Trust { Library, System, Neither };

// Copies bytes both ways between two sockets until either side closes.
void relay(int a, int b) {
    char buf[16384];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, 10000) <= 0) return;
        for (int i = 0; i < 2; ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) return;
            if (!test::send_all(fds[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)))) return;
        }
    }
}

// A front on loopback that closes its first `refuse` connections at once and relays the
// others to `backend_port`.
class Front {
public:
    Front(int refuse, unsigned short backend_port)
        : peer_([this, refuse, backend_port](int fd) {
              if (++seen_ <= refuse) return;
              const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
              sockaddr_in to{};
              to.sin_family = AF_INET;
              to.sin_port = htons(backend_port);
              to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
              if (::connect(up, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) relay(fd, up);
              ::close(up);
          }) {}
    std::uint16_t port() const { return peer_.port(); }
    int connections() const { return peer_.accepted(); }

private:
    std::atomic<int> seen_{0};
    test::ScriptedPeer peer_;
};

struct ChainCase {
    const char* name;
    Trust trust;
    bool fallback;                   // "allow-insecure-tls-fallback" = "Y"
    int refuse;                      // connections the front refuses first
    std::optional<TlsType> cached;   // a choice cached before the connect
    std::vector<std::string> steps;  // each failed attempt, in order
    bool connects;
    std::optional<TlsType> remembered_type;
    std::optional<bool> remembered_no_checks;
};

// The failed attempts as the connect reports them: "<tls> -> <next>" for each warning, and
// "<TlsType> failed" for the final error.
std::vector<std::string> steps_of(log::CaptureSink& sink) {
    std::vector<std::string> steps;
    for (const auto& r : sink.records()) {
        const std::string& m = r.message;
        const std::string with = "WebSocket connection with ";
        if (m.starts_with(with)) {
            const auto failed = m.find(" failed, try ");
            const std::string tls = m.substr(with.size(), failed - with.size());
            const bool no_checks = m.compare(failed, 34, " failed, try accept invalid certs:") == 0;
            steps.push_back(tls + (no_checks ? " -> accept invalid certs" : " -> system-tls"));
        } else if (m.starts_with("WebSocket connection failed with tls_type ")) {
            const auto from = std::string("WebSocket connection failed with tls_type ").size();
            steps.push_back(m.substr(from, m.find(':') - from) + " failed");
        }
    }
    return steps;
}

class FallbackChain : public test::TlsHome, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(FallbackChain, AttemptsInOrderAndWhatIsRemembered) {
    const ChainCase& c = GetParam();
    const auto ca = test::make_test_certificate();
    const auto other = test::make_test_certificate("other.invalid");
    // The library reads SSL_CERT_FILE in place of the machine's roots; the system TLS client
    // reads the installed trust settings.
    const auto library_roots = dir_.path() / "library.pem";
    test::write_text_file(library_roots, c.trust == Trust::Library ? ca.cert_pem : other.cert_pem);
    ::setenv(verifier::kCertFileEnv, library_roots.c_str(), 1);
    test::ScopedSystemTrust system_trust({c.trust == Trust::System ? ca.cert_pem : other.cert_pem});
    test::fill_layer(config::override_settings(),
                     {{std::string(tls::kAllowInsecureTlsFallbackOption), c.fallback ? "Y" : "N"}});

    test::WsTestServer server([](test::WsPeer& peer) { peer.send("up", true); peer.read(); }, &ca);
    Front front(c.refuse, server.port());
    const std::string url = "wss://localhost:" + std::to_string(front.port()) + "/ws/id";
    if (c.cached) tls::remember_tls_choice(url, *c.cached, false);

    log::ScopedCapture capture;
    const std::string outcome = test::run([&]() -> boost::asio::awaitable<std::string> {
        auto stream = co_await connect_websocket(url, 5000);
        if (!stream.ok()) co_return stream.error().text;
        auto frame = co_await stream->next_timeout(5000);
        co_return frame.ok() && frame->has_value() ? (**frame).to_string() : std::string("no frame");
    }());

    EXPECT_EQ(steps_of(capture.sink()), c.steps);
    if (c.connects) {
        EXPECT_EQ(outcome, "up");
    } else {
        EXPECT_TRUE(outcome.starts_with("WebSocket error: ")) << outcome;
    }
    EXPECT_EQ(front.connections(), static_cast<int>(c.steps.size()) - (c.connects ? 0 : 1) + 1);
    EXPECT_EQ(tls::cached_tls_type(url), c.remembered_type);
    if (c.remembered_no_checks) {
        EXPECT_EQ(tls::cached_accept_invalid_cert(url), c.fallback ? c.remembered_no_checks : std::optional<bool>(false));
    }
}

const std::string kLibToNoChecks = "library-tls -> accept invalid certs";
const std::string kLibToSystem = "library-tls -> system-tls";
const std::string kSysToNoChecks = "system-tls -> accept invalid certs";

INSTANTIATE_TEST_SUITE_P(
    Cases, FallbackChain,
    ::testing::Values(
        ChainCase{"LibraryTrustsIt", Trust::Library, false, 0, std::nullopt, {}, true, TlsType::LibraryTls, false},
        ChainCase{"SystemTrustsIt", Trust::System, false, 0, std::nullopt, {kLibToSystem}, true, TlsType::SystemTls, false},
        ChainCase{"NeitherTrustsIt", Trust::Neither, false, 0, std::nullopt, {kLibToSystem, "SystemTls failed"}, false,
                  std::nullopt, std::nullopt},
        ChainCase{"NeitherTrustsItFallbackOn", Trust::Neither, true, 0, std::nullopt, {kLibToNoChecks}, true,
                  TlsType::LibraryTls, true},
        ChainCase{"SystemTrustsItFallbackOn", Trust::System, true, 0, std::nullopt, {kLibToNoChecks}, true,
                  TlsType::LibraryTls, true},
        ChainCase{"LibraryTrustsItFallbackOnFrontRefusesTwo", Trust::Library, true, 2, std::nullopt,
                  {kLibToNoChecks, kLibToSystem, kSysToNoChecks}, true, TlsType::SystemTls, true},
        ChainCase{"SystemTrustsItFrontRefusesOne", Trust::System, false, 1, std::nullopt, {kLibToSystem}, true,
                  TlsType::SystemTls, false},
        ChainCase{"LibraryTrustsItFrontRefusesOne", Trust::Library, false, 1, std::nullopt,
                  {kLibToSystem, "SystemTls failed"}, false, std::nullopt, std::nullopt},
        ChainCase{"CachedSystemChoiceLibraryTrustsIt", Trust::Library, false, 0, TlsType::SystemTls,
                  {"SystemTls failed"}, false, TlsType::SystemTls, std::nullopt},
        ChainCase{"CachedSystemChoiceSystemTrustsIt", Trust::System, true, 0, TlsType::SystemTls, {}, true,
                  TlsType::SystemTls, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel::websocket
