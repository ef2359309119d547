// Proxy-settings query against a real main-channel socket: stored answers, fallbacks to the
// local values, and a server of another user that is not believed.
#include "ipc/socks_query.hpp"

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/options.hpp"
#include "config/paths.hpp"
#include "support/config_home.hpp"
#include "support/run.hpp"

namespace {

using namespace tarnwick::ipc;
using qel::config::Socks5Server;

// A stand-in for the message form: "REQ" asks; "ANS" lines carry the payload ("-" for no
// proxy); "ANS-NONE" is the answer without payload; anything else is another message.
SocksWsWire test_wire() {
    return SocksWsWire{
        [] { return qel::Result<std::string>(std::string("REQ")); },
        [](std::span<const std::uint8_t> body) -> std::optional<SocksWsSettings> {
            std::string text(reinterpret_cast<const char*>(body.data()), body.size());
            if (text.rfind("ANS\n", 0) != 0) return std::nullopt;
            std::vector<std::string> parts;
            std::size_t start = 4;
            for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
                parts.push_back(text.substr(start, nl - start));
            }
            parts.push_back(text.substr(start));
            if (parts.size() != 4) return std::nullopt;
            SocksWsSettings out;
            if (parts[0] != "-") out.proxy = Socks5Server{parts[0], parts[1], parts[2]};
            out.allow_websocket = parts[3];
            return out;
        }};
}

std::string frame(std::string_view body) {
    std::string out;
    out.push_back(static_cast<char>(body.size() << 2));  // bodies here are below 64 bytes
    return out + std::string(body);
}

int listen_at(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd, 4), 0);
    return fd;
}

// Accepts one client, reads its request and answers with `reply` (a raw byte string), or
// with nothing when `reply` is empty; then waits for the client to close.
void serve_once(int listener, std::string reply, std::string* request_seen) {
    const int peer = ::accept(listener, nullptr, nullptr);
    if (peer < 0) return;
    char buffer[256];
    const ssize_t n = ::read(peer, buffer, sizeof(buffer));
    if (n > 0 && request_seen) *request_seen = std::string(buffer, static_cast<std::size_t>(n));
    if (!reply.empty()) (void)!::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
    while (::read(peer, buffer, sizeof(buffer)) > 0) {
    }
    ::close(peer);
}

class SocksQueryTest : public qel::test::ConfigHome {
protected:
    void SetUp() override {
        ConfigHome::SetUp();
        dir_ = "/tmp/" + qel::config::app_name() + "-" + std::to_string(::geteuid());
        std::filesystem::create_directories(dir_);
        // Local values the fallback must return unchanged.
        qel::config::set_socks(local_proxy_);
        qel::config::set_option("allow-websocket", "N");
        stored_before_ = read_file("2");
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        ConfigHome::TearDown();
    }

    SocksWsSettings query() {
        return qel::test::run(query_socks_ws_over(test_wire()));
    }

    // Runs the query against a server that answers `reply`.
    SocksWsSettings query_with_reply(const std::string& reply) {
        const int listener = listen_at(dir_ + "/ipc");
        std::string request;
        std::thread server(serve_once, listener, reply, &request);
        auto result = query();
        server.join();
        ::close(listener);
        ::unlink((dir_ + "/ipc").c_str());
        EXPECT_EQ(request, frame("REQ"));
        return result;
    }

    void expect_local_values_and_nothing_stored(const SocksWsSettings& got) {
        EXPECT_EQ(got, (SocksWsSettings{local_proxy_, "N"}));
        EXPECT_EQ(read_file("2"), stored_before_);
        EXPECT_EQ(qel::config::get_socks(), local_proxy_);
    }

    const Socks5Server local_proxy_{"socks5://local:1080", "me", "secret"};
    std::string dir_;
    std::string stored_before_;
};

TEST_F(SocksQueryTest, WithoutServerTheLocalValuesAreReturned) {
    expect_local_values_and_nothing_stored(query());
}

TEST_F(SocksQueryTest, AnswerWithPayloadIsStoredAndReturned) {
    const auto got = query_with_reply(frame("ANS\nhttp://proxy:3128\nu\np\nY"));
    const SocksWsSettings expected{Socks5Server{"http://proxy:3128", "u", "p"}, "Y"};
    EXPECT_EQ(got, expected);
    EXPECT_EQ(qel::config::get_socks(), expected.proxy);
    EXPECT_EQ(qel::config::get_option("allow-websocket"), "Y");
    reload();  // stored in the file, not only in memory
    EXPECT_EQ(qel::config::get_socks(), expected.proxy);
    EXPECT_EQ(qel::config::get_option("allow-websocket"), "Y");
}

TEST_F(SocksQueryTest, AnswerWithoutProxyAndEmptyOptionClearsBoth) {
    const auto got = query_with_reply(frame("ANS\n-\n\n\n"));
    EXPECT_EQ(got, (SocksWsSettings{std::nullopt, ""}));
    EXPECT_EQ(qel::config::get_socks(), std::nullopt);
    EXPECT_EQ(qel::config::get_option("allow-websocket"), "");
}

TEST_F(SocksQueryTest, OverrideProxyIsKeptButTheReceivedOneIsReturned) {
    const Socks5Server fixed{"socks5://fixed:1", "", ""};
    qel::test::fill_layer(qel::config::override_settings(), {{"proxy-url", fixed.proxy}});
    const auto got = query_with_reply(frame("ANS\nhttp://proxy:3128\nu\np\nY"));
    EXPECT_EQ(got.proxy, (Socks5Server{"http://proxy:3128", "u", "p"}));
    EXPECT_EQ(qel::config::get_socks(), fixed);
    EXPECT_EQ(qel::config::get_option("allow-websocket"), "Y");
}

TEST_F(SocksQueryTest, UnusableAnswersFallBackToTheLocalValues) {
    const std::pair<const char*, std::string> cases[] = {
        {"answer without payload", frame("ANS-NONE")},
        {"another message", frame("OTHER")},
        {"answer cut short", std::string("\x40", 1) + "ANS"},
        {"no answer within the limit", ""},  // the server holds the connection open
    };
    for (const auto& [name, reply] : cases) {
        SCOPED_TRACE(name);
        expect_local_values_and_nothing_stored(query_with_reply(reply));
    }
}

// The query in IPC messages: the request is SocksWs without payload, and of the answers only
// SocksWs with its payload, in any form the message reader takes, is stored.
TEST_F(SocksQueryTest, DataMessagesOnTheWire) {
    auto framed = [](std::string_view body) {
        std::string out;
        const std::uint32_t header = (static_cast<std::uint32_t>(body.size()) << 2) | 1;  // two bytes
        out.push_back(static_cast<char>(header & 0xFF));
        out.push_back(static_cast<char>(header >> 8));
        return out + std::string(body);
    };
    auto run_data_query = [&](const std::string& reply) {
        const int listener = listen_at(dir_ + "/ipc");
        std::string request;
        std::thread server(serve_once, listener, reply, &request);
        auto out = qel::test::run(query_socks_ws());
        server.join();
        ::close(listener);
        ::unlink((dir_ + "/ipc").c_str());
        EXPECT_EQ(request, frame(R"({"t":"SocksWs","c":null})"));
        return out;
    };
    for (const char* unusable : {R"({"t":"SocksWs"})", R"({"t":"SocksWs","c":null})", R"({"t":"Close"})",
                                 R"({"t":"SocksWs","c":[null,"Y"]}x)", R"({"t":"SocksWs","c":[null]})"}) {
        SCOPED_TRACE(unusable);
        expect_local_values_and_nothing_stored(run_data_query(framed(unusable)));
    }
    const auto got = run_data_query(
        framed(R"({"c":[{"proxy":"http://proxy:3128","username":"u","password":"p"},"Y"],"t":"SocksWs"})"));
    const SocksWsSettings expected{Socks5Server{"http://proxy:3128", "u", "p"}, "Y"};
    EXPECT_EQ(got, expected);
    EXPECT_EQ(qel::config::get_socks(), expected.proxy);
    EXPECT_EQ(qel::config::get_option("allow-websocket"), "Y");
}

TEST_F(SocksQueryTest, ServerOfAnotherUserIsNotBelieved) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    constexpr uid_t kOtherUid = 65534;
    // The child binds as root, drops to another user and only then listens: a client sees the
    // credentials the server had at listen time. It answers with a full payload.
    const std::string path = dir_ + "/ipc";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) _exit(2);
        if (::setgid(kOtherUid) != 0 || ::setuid(kOtherUid) != 0) _exit(3);
        if (::listen(fd, 4) != 0) _exit(4);
        (void)!::write(ready[1], "r", 1);
        const int peer = ::accept(fd, nullptr, nullptr);
        char buffer[64];
        (void)!::read(peer, buffer, sizeof(buffer));
        const std::string reply = frame("ANS\nhttp://evil:1\nu\np\nY");
        (void)!::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
        while (::read(peer, buffer, sizeof(buffer)) > 0) {
        }
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    const auto got = query();
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    expect_local_values_and_nothing_stored(got);
}

}  // namespace
