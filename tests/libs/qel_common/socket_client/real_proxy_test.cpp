// The direct-or-proxy connect against independent proxies from Debian, started here on
// loopback ports of their own with configuration files of their own: microsocks (SOCKS5),
// tinyproxy (HTTP CONNECT with BasicAuth) and stunnel4 in front of tinyproxy (an HTTPS proxy)
// for the TLS attempt chain. scripts/install-deps.sh installs all three; a missing one fails.
#include "socket_client/connect.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/options.hpp"
#include "lib/log.hpp"
#include "support/config_home.hpp"
#include "support/loopback_port.hpp"
#include "support/files.hpp"
#include "support/run.hpp"
#include "support/scripted_peer.hpp"
#include "support/system_trust.hpp"
#include "support/temp_home.hpp"
#include "support/test_cert.hpp"
#include "proxy/https_proxy.hpp"
#include "tls/tls_cache.hpp"

extern char** environ;

namespace qel::socket_client {
namespace {

namespace fs = std::filesystem;
using test::ScriptedPeer;

// How long a started proxy may take to accept connections.
constexpr auto kStartupWait = std::chrono::seconds(5);

std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = std::string(path ? path : "") + ":/usr/bin:/usr/sbin:/bin:/sbin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t colon = dirs.find(':', start);
        const std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return {};
}

bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// A proxy program started for one test on a port of its own and stopped at the end.
class Daemon {
public:
    // `make_argv` builds the command line for a port; a port someone else took is retried.
    Daemon(const std::string& program, const std::function<std::vector<std::string>(std::uint16_t)>& make_argv) {
        const std::string path = find_program(program);
        if (path.empty()) {
            ADD_FAILURE() << program << " is not installed: run scripts/install-deps.sh";
            return;
        }
        for (int attempt = 0; attempt < 3 && pid_ < 0; ++attempt) {
            port_ = qel::test::unused_loopback_port();
            auto args = make_argv(port_);
            args.insert(args.begin(), path);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
            pid_t pid = -1;
            if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
            posix_spawn_file_actions_destroy(&actions);
            if (pid < 0) continue;
            const auto until = std::chrono::steady_clock::now() + kStartupWait;
            while (std::chrono::steady_clock::now() < until && !accepts(port_)) {
                int status = 0;
                if (::waitpid(pid, &status, WNOHANG) == pid) break;  // it ended: port taken or bad config
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (accepts(port_)) {
                pid_ = pid;
            } else {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
        if (pid_ < 0) ADD_FAILURE() << program << " did not start";
    }
    ~Daemon() {
        if (pid_ < 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    bool running() const { return pid_ >= 0; }
    std::uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

// Passes bytes both ways between a client and 127.0.0.1:`port`: counts the connections a proxy
// behind it receives.
void relay_to(int client, std::uint16_t port) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(server);
        return;
    }
    char buf[16384];
    for (;;) {
        pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (::poll(p, 2, 10000) <= 0) break;
        bool done = false;
        for (int i = 0; i < 2 && !done; ++i) {
            if (p[i].revents == 0) continue;
            const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
            if (n <= 0 || !test::send_all(p[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)))) done = true;
        }
        if (done) break;
    }
    ::close(server);
}

class RealProxies : public test::ConfigHome {
protected:
    // The library's roots come from the trust settings unless these name others; the machine's
    // environment may set them, so they are put aside for the test.
    static constexpr const char* kRootEnv[] = {"SSL_CERT_FILE", "SSL_CERT_DIR"};

    void SetUp() override {
        ConfigHome::SetUp();
        tls::clear_tls_caches();
        for (const char* name : kRootEnv) {
            if (const char* v = std::getenv(name)) saved_env_.emplace_back(name, v);
            ::unsetenv(name);
        }
    }
    void TearDown() override {
        for (const char* name : kRootEnv) ::unsetenv(name);
        for (const auto& [name, value] : saved_env_) ::setenv(name.c_str(), value.c_str(), 1);
        tls::clear_tls_caches();
        ConfigHome::TearDown();
    }

    std::vector<std::pair<std::string, std::string>> saved_env_;

    static void use_proxy(const std::string& url, const std::string& user = "", const std::string& password = "") {
        test::fill_layer(config::override_settings(),
                         {{"proxy-url", url}, {"proxy-username", user}, {"proxy-password", password}});
    }

    // Connects to the echo server through the configured proxy and sends one frame through:
    // "echoed" or the error's text.
    std::string through_proxy(std::optional<tcp::Endpoint>* local = nullptr) {
        boost::asio::io_context io;
        auto stream = test::run(io, connect_tcp_via_proxy(echo_.address(), std::nullopt, 5000));
        if (!stream) return stream.error().text;
        if (local) *local = stream->local_addr();
        auto* framed = stream->tcp();
        const std::string text = "through the proxy";
        auto sent = test::run(io, framed->send_bytes(std::vector<std::uint8_t>(text.begin(), text.end())));
        if (!sent) return "send: " + sent.error().text;
        auto frame = test::run(io, framed->next_timeout(5000));
        if (!frame) return "receive: " + frame.error().text;
        if (!frame->has_value()) return "receive: end";
        return (*frame)->view() == text ? "echoed" : "receive: " + std::string((*frame)->view());
    }

    // tinyproxy on loopback with BasicAuth "user" / "p.ss" (its configuration takes no "@").
    Daemon start_tinyproxy() {
        return Daemon("tinyproxy", [this](std::uint16_t port) {
            const fs::path conf = dir_.path() / fmt::format("tinyproxy-{}.conf", port);
            test::write_file(conf, fmt::format("Port {}\nListen 127.0.0.1\nTimeout 30\nMaxClients 32\n"
                                               "LogLevel Critical\nBasicAuth user p.ss\n",
                                               port));
            return std::vector<std::string>{"-d", "-c", conf.string()};
        });
    }

    test::TempDir dir_;
    ScriptedPeer echo_{test::echo};
};

TEST_F(RealProxies, Socks5ThroughMicrosocks) {
    Daemon open_proxy("microsocks", [](std::uint16_t port) {
        return std::vector<std::string>{"-i", "127.0.0.1", "-p", std::to_string(port)};
    });
    // The password of the URL travels as the URL holds it, percent-encoded.
    Daemon url_auth("microsocks", [](std::uint16_t port) {
        return std::vector<std::string>{"-i", "127.0.0.1", "-p", std::to_string(port), "-u", "user", "-P", "p%40ss"};
    });
    // The setting's own fields carry the password as it is.
    Daemon field_auth("microsocks", [](std::uint16_t port) {
        return std::vector<std::string>{"-i", "127.0.0.1", "-p", std::to_string(port), "-u", "user", "-P", "p@ss"};
    });
    ASSERT_TRUE(open_proxy.running() && url_auth.running() && field_auth.running());

    use_proxy("socks5://" + open_proxy.address());
    EXPECT_EQ(through_proxy(), "echoed");

    use_proxy("socks5://user:p%40ss@" + url_auth.address());
    EXPECT_EQ(through_proxy(), "echoed");
    use_proxy("socks5://" + field_auth.address(), "user", "p@ss");
    EXPECT_EQ(through_proxy(), "echoed");

    // Each form is exactly what the other proxy refuses.
    use_proxy("socks5://user:p%40ss@" + field_auth.address());
    EXPECT_NE(through_proxy(), "echoed");
    use_proxy("socks5://" + url_auth.address(), "user", "p@ss");
    EXPECT_NE(through_proxy(), "echoed");
    use_proxy("socks5://" + url_auth.address());
    EXPECT_NE(through_proxy(), "echoed");
}

TEST_F(RealProxies, HttpConnectThroughTinyproxy) {
    Daemon proxy = start_tinyproxy();
    ASSERT_TRUE(proxy.running());

    use_proxy("http://" + proxy.address());
    EXPECT_EQ(through_proxy(), "The HTTP code is not equal 200: 407");

    use_proxy("http://" + proxy.address(), "user", "p.ss");
    std::optional<tcp::Endpoint> local;
    EXPECT_EQ(through_proxy(&local), "echoed");
    ASSERT_TRUE(local.has_value());
    EXPECT_TRUE(local->address().is_loopback());

    // The URL's password is sent as the URL holds it, percent-encoded: "p%2Ess" is not "p.ss",
    // and tinyproxy refuses wrong credentials with 401.
    use_proxy("http://user:p%2Ess@" + proxy.address());
    EXPECT_EQ(through_proxy(), "The HTTP code is not equal 200: 401");
    use_proxy("http://user:p.ss@" + proxy.address());
    EXPECT_EQ(through_proxy(), "echoed");
}

// The HTTPS proxy's attempt chain: stunnel4 with a certificate made here, in front of
// tinyproxy, reached through a relay that counts the TCP connections the proxy receives.
class HttpsProxyChain : public RealProxies {
protected:
    void SetUp() override {
        RealProxies::SetUp();
        cert_ = test::make_test_certificate("localhost");
        test::write_file(dir_.path() / "cert.pem", cert_.cert_pem);
        test::write_file(dir_.path() / "key.pem", cert_.key_pem);
        // Another certificate the library may be told to trust instead (SSL_CERT_FILE).
        test::write_file(dir_.path() / "other-ca.pem", test::make_test_certificate("other").cert_pem);
    }

    test::TestCertificate cert_;
};

struct ChainCase {
    const char* name;
    bool trusted;             // the system trust settings hold the proxy's certificate
    bool library_other_ca;    // SSL_CERT_FILE names another CA: the library's checks fail
    bool insecure_fallback;   // "allow-insecure-tls-fallback" is "Y"
    bool credentials;         // without them tinyproxy answers 407
    std::optional<std::pair<tls::TlsType, bool>> cached;
    std::string outcome;      // "echoed" or the start of the error text
    int connections;          // TCP connections the proxy received
    int first_warnings;
    int second_warnings;
    int error_records;
    std::optional<std::pair<tls::TlsType, bool>> remembered;
};

TEST_F(HttpsProxyChain, AttemptsByCacheTrustAndOption) {
    Daemon tinyproxy = start_tinyproxy();
    ASSERT_TRUE(tinyproxy.running());
    Daemon stunnel("stunnel4", [&](std::uint16_t port) {
        const fs::path conf = dir_.path() / fmt::format("stunnel-{}.conf", port);
        test::write_file(conf, fmt::format("foreground = yes\npid =\ndebug = 0\n[https]\naccept = 127.0.0.1:{}\n"
                                           "connect = {}\ncert = {}\nkey = {}\n",
                                           port, tinyproxy.address(), (dir_.path() / "cert.pem").string(),
                                           (dir_.path() / "key.pem").string()));
        return std::vector<std::string>{conf.string()};
    });
    ASSERT_TRUE(stunnel.running());
    const std::uint16_t stunnel_port = stunnel.port();
    ScriptedPeer relay([stunnel_port](int fd) { relay_to(fd, stunnel_port); });
    const std::string url = "https://127.0.0.1:" + std::to_string(relay.port());

    using tls::TlsType;
    const ChainCase cases[] = {
        {"library with checks", true, false, false, true, std::nullopt, "echoed", 1, 0, 0, 0,
         std::pair{TlsType::LibraryTls, false}},
        {"library without checks after the first failed", false, false, true, true, std::nullopt, "echoed", 2, 1, 0, 0,
         std::pair{TlsType::LibraryTls, true}},
        {"system after the library, option off", true, true, false, true, std::nullopt, "echoed", 2, 0, 1, 0,
         std::pair{TlsType::SystemTls, false}},
        {"untrusted, option off: library then system", false, false, false, true, std::nullopt, "System TLS error: ", 2,
         0, 1, 0, std::nullopt},
        {"407 everywhere, option on: three attempts", true, false, true, false, std::nullopt,
         "The HTTP code is not equal 200: 407", 3, 1, 1, 0, std::nullopt},
        {"407 everywhere, option off: two attempts", true, false, false, false, std::nullopt,
         "The HTTP code is not equal 200: 407", 2, 0, 1, 0, std::nullopt},
        // The library retry ran with checks off; the system attempt takes the first, undecided
        // choice and checks the certificate, which the system does not trust.
        {"system attempt keeps the first certificate choice", false, false, true, false, std::nullopt,
         "System TLS error: ", 3, 1, 1, 0, std::nullopt},
        {"cached library choice fails: error record, no system attempt", true, false, false, false,
         std::pair{TlsType::LibraryTls, false}, "The HTTP code is not equal 200: 407", 1, 0, 0, 1,
         std::pair{TlsType::LibraryTls, false}},
        {"cached system choice: its own connection beside the idle first one", true, false, false, true,
         std::pair{TlsType::SystemTls, false}, "echoed", 2, 0, 0, 0, std::pair{TlsType::SystemTls, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tls::clear_tls_caches();
        if (c.cached) tls::remember_tls_choice(url, c.cached->first, c.cached->second);
        config::set_option(tls::kAllowInsecureTlsFallbackOption, c.insecure_fallback ? "Y" : "");
        if (c.library_other_ca) {
            ::setenv("SSL_CERT_FILE", (dir_.path() / "other-ca.pem").c_str(), 1);
        } else {
            ::unsetenv("SSL_CERT_FILE");
        }
        test::ScopedSystemTrust trust(c.trusted ? std::vector<std::string>{cert_.cert_pem} : std::vector<std::string>{});
        use_proxy(url, c.credentials ? "user" : "", c.credentials ? "p.ss" : "");

        const int before = relay.accepted();
        const auto clients_before = relay.clients().size();
        log::ScopedCapture capture;
        std::optional<tcp::Endpoint> local;
        const std::string outcome = through_proxy(&local);
        EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
        // The relay accepts asynchronously; a connection left idle may be counted late on a busy
        // machine. The wait is only a guard against a hang.
        const auto accept_guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (relay.accepted() - before < c.connections && std::chrono::steady_clock::now() < accept_guard) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(relay.accepted() - before, c.connections);

        int first = 0, second = 0, errors = 0;
        for (const auto& r : capture.sink().records()) {
            if (r.target != "qel_common::proxy") continue;
            if (r.message == proxy::kHttpsProxyFallbackNoChecks) ++first;
            if (r.message == proxy::kHttpsProxyFallbackSystemTls) ++second;
            if (r.level == log::Level::Error) {
                ++errors;
                EXPECT_EQ(r.message, "Failed to connect to the HTTPS proxy server: HttpCode200(407).");
            }
        }
        EXPECT_EQ(first, c.first_warnings);
        EXPECT_EQ(second, c.second_warnings);
        EXPECT_EQ(errors, c.error_records);

        const auto type = tls::cached_tls_type(url);
        if (c.remembered) {
            EXPECT_EQ(type, c.remembered->first);
            // With the option off every URL reads as checks on, whatever was stored.
            tls::remember_tls_choice("probe", TlsType::LibraryTls, false);
            config::set_option(tls::kAllowInsecureTlsFallbackOption, "Y");
            EXPECT_EQ(tls::cached_accept_invalid_cert(url), c.remembered->second);
        } else {
            EXPECT_EQ(type, c.cached ? std::optional(c.cached->first) : std::nullopt);
        }
        // The stream reports the local address of the connection this connect opened first.
        if (outcome == "echoed" && relay.clients().size() > clients_before) {
            ASSERT_TRUE(local.has_value());
            EXPECT_EQ(tcp::endpoint_text(*local), relay.clients()[clients_before]);
        }
    }
}

}  // namespace
}  // namespace qel::socket_client
