// The public IPv6 probe against STUN responders of our own on loopback: the probe interval,
// single queries and their failures, the race of three servers, and (in network namespaces
// of their own) the local source-address check.
#include "common/public_ipv6.hpp"
#include "common/public_ipv6_probe.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "lib/log.hpp"
#include "lib/log_targets.hpp"
#include "support/result_matchers.hpp"
#include "support/run.hpp"

namespace tarnwick::common {
namespace {

using namespace std::chrono_literals;
using qel::proxy::IpSocketAddress;
using Clock = PublicIpv6State::Clock;
using ::qel::test::IsError;

IpSocketAddress parse_v6(const char* text, std::uint16_t port) {
    std::array<std::uint8_t, 16> ip{};
    EXPECT_EQ(inet_pton(AF_INET6, text, ip.data()), 1) << text;
    return IpSocketAddress::v6_address(ip, port);
}

// A STUN server on a loopback UDP port: answers every binding request with `reported` in an
// XOR-MAPPED-ADDRESS, or stays silent when there is none. Counts the requests it saw.
class StunResponder {
public:
    // With `junk_first`, each answer is preceded by datagrams that are no answer to the request
    // and carry other addresses: a valid answer from another source, an answer to another
    // transaction, one with a bad cookie, and three garbage bytes.
    StunResponder(const char* bind_address, std::optional<IpSocketAddress> reported, bool junk_first = false)
        : reported_(reported), junk_first_(junk_first) {
        const bool v6 = std::string(bind_address).find(':') != std::string::npos;
        fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
            a->sin6_family = AF_INET6;
            inet_pton(AF_INET6, bind_address, &a->sin6_addr);
            length = sizeof(*a);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&storage);
            a->sin_family = AF_INET;
            inet_pton(AF_INET, bind_address, &a->sin_addr);
            length = sizeof(*a);
        }
        if (bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0) std::abort();
        if (junk_first_) {
            // The foreign source: same address, a port of its own.
            foreign_fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_storage other = storage;
            if (v6) {
                reinterpret_cast<sockaddr_in6*>(&other)->sin6_port = 0;
            } else {
                reinterpret_cast<sockaddr_in*>(&other)->sin_port = 0;
            }
            if (bind(foreign_fd_, reinterpret_cast<sockaddr*>(&other), length) != 0) std::abort();
        }
        getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length);
        port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                         : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~StunResponder() {
        stop_ = true;
        thread_.join();
        close(fd_);
        if (foreign_fd_ >= 0) close(foreign_fd_);
    }
    StunResponder(const StunResponder&) = delete;
    StunResponder& operator=(const StunResponder&) = delete;

    std::uint16_t port() const { return port_; }
    int requests() const { return requests_; }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            std::uint8_t in[1500];
            sockaddr_storage from{};
            socklen_t from_length = sizeof(from);
            const auto n = recvfrom(fd_, in, sizeof(in), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
            if (n < 20 || in[0] != 0x00 || in[1] != 0x01) continue;
            ++requests_;
            if (!reported_) continue;
            if (junk_first_) send_junk(in + 8, from, from_length);
            const auto answer = success_answer(in + 8, *reported_);
            sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), from_length);
        }
    }

    void send_junk(const std::uint8_t* id, const sockaddr_storage& to, socklen_t to_length) {
        const IpSocketAddress wrong = IpSocketAddress::v6_address(kJunkAddress, 1);
        const auto send = [&](int fd, const std::vector<std::uint8_t>& d) {
            sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), to_length);
        };
        send(foreign_fd_, success_answer(id, wrong));
        std::uint8_t other_id[12];
        std::copy(id, id + 12, other_id);
        other_id[0] ^= 0xFF;
        send(fd_, success_answer(other_id, wrong));
        auto bad_cookie = success_answer(id, wrong);
        bad_cookie[4] ^= 1;
        send(fd_, bad_cookie);
        send(fd_, {'x', 'y', 'z'});
    }

    static constexpr std::array<std::uint8_t, 16> kJunkAddress{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99};

    static std::vector<std::uint8_t> success_answer(const std::uint8_t* id, const IpSocketAddress& a) {
        // The magic cookie and the transaction id: the key of the XOR-mapped address.
        std::array<std::uint8_t, 16> key{0x21, 0x12, 0xA4, 0x42};
        std::copy(id, id + 12, key.begin() + 4);
        const std::size_t ip_length = a.v6 ? 16 : 4;
        std::vector<std::uint8_t> out;
        out.reserve(20 + 8 + ip_length);
        for (std::uint8_t b : {std::uint8_t{0x01}, std::uint8_t{0x01}, std::uint8_t{0},
                               static_cast<std::uint8_t>(8 + ip_length)}) {
            out.push_back(b);
        }
        for (std::uint8_t b : key) out.push_back(b);
        const unsigned port = a.port ^ 0x2112u;
        for (std::uint8_t b : {std::uint8_t{0x00}, std::uint8_t{0x20}, std::uint8_t{0},
                               static_cast<std::uint8_t>(4 + ip_length), std::uint8_t{0},
                               static_cast<std::uint8_t>(a.v6 ? 2 : 1), static_cast<std::uint8_t>(port >> 8),
                               static_cast<std::uint8_t>(port)}) {
            out.push_back(b);
        }
        for (std::size_t i = 0; i < ip_length; ++i) out.push_back(a.ip[i] ^ key[i]);
        return out;
    }

    std::optional<IpSocketAddress> reported_;
    bool junk_first_ = false;
    int fd_ = -1;
    int foreign_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

std::string v6_server(const StunResponder& r) { return "[::1]:" + std::to_string(r.port()); }

const IpSocketAddress kReported = parse_v6("2001:db8::7", 5555);
const IpSocketAddress kReportedV4 = IpSocketAddress::v4_address({192, 0, 2, 1}, 4000);

constexpr StunTimings kFast{50ms, 300ms};

qel::Result<StunAnswer> run_query(const std::string& server, StunTimings timings = kFast) {
    return qel::test::run(query_stun_ipv6(server, timings));
}

ProbeSettings settings_for(PublicIpv6State& state, std::vector<std::string> servers, Clock::time_point now,
                           StunTimings timings = kFast) {
    ProbeSettings s;
    s.servers = std::move(servers);
    s.timings = timings;
    s.state = &state;
    s.now = [now] { return now; };
    return s;
}

std::vector<std::string> messages_at(const qel::log::CaptureSink& sink, qel::log::Level level) {
    std::vector<std::string> out;
    for (const auto& r : sink.records()) {
        if (r.level == level && r.target == qel::log::target::common) out.push_back(r.message);
    }
    return out;
}

TEST(PublicIpv6State, ProbeIntervalInWholeSeconds) {
    PublicIpv6State state;
    const auto t0 = Clock::time_point(1000h);
    struct Step {
        Clock::duration at;
        bool runs;
    };
    const Step steps[] = {
        {0s, true},           // first probe
        {30s, false},         // 30 s later: skipped
        {59999ms, false},     // 59.999 s are 59 whole seconds
        {-5s, false},         // a clock reading before the recorded time counts as 0 s
        {60s, true},          // the interval has passed; 60 s is now the recorded time
        {61s, false},         // 1 s after that
        {121s, true},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(state.begin_probe(t0 + step.at), step.runs) << (step.at / 1ms) << " ms";
    }
    EXPECT_EQ(state.snapshot().last_probe, t0 + 121s);
    EXPECT_FALSE(state.snapshot().address);

    state.store(kReported);
    ASSERT_TRUE(state.snapshot().address);
    EXPECT_EQ(state.snapshot().address->text(), "[2001:db8::7]:0");
}

TEST(PublicIpv6Query, Ipv6AnswerIsTheResult) {
    StunResponder server("::1", kReported);
    const auto answer = run_query(v6_server(server));
    ASSERT_OK(answer);
    EXPECT_EQ(answer->server, v6_server(server));
    EXPECT_EQ(answer->address, kReported);  // the port stays as reported until the probe stores it
}

// Datagrams that are no answer to the request (another source, another transaction, a bad
// cookie, garbage) are passed over; the right answer that follows them is the result.
TEST(PublicIpv6Query, DatagramsThatAreNoAnswerArePassedOver) {
    StunResponder server("::1", kReported, true);
    const auto answer = run_query(v6_server(server), StunTimings{1000ms, 3000ms});
    ASSERT_OK(answer);
    EXPECT_EQ(answer->address, kReported);
    EXPECT_EQ(server.requests(), 1);  // answered at the first request, not after a resend
}

TEST(PublicIpv6Query, Failures) {
    StunResponder v4_answer("::1", kReportedV4);
    StunResponder silent("::1", std::nullopt);
    StunResponder v4_only("127.0.0.1", kReported);
    const std::string v4_only_text = "127.0.0.1:" + std::to_string(v4_only.port());
    struct Case {
        std::string server;
        std::string error;
    };
    const Case cases[] = {
        {v6_server(v4_answer), "STUN server returned non-IPv6 address: 192.0.2.1:4000"},
        {v4_only_text, "Failed to resolve STUN ipv6 server address: " + v4_only_text},
        {v6_server(silent), std::string(kStunTimedOut)},
        {"no-port-here", "invalid socket address"},
        {"[::1:3478", "invalid socket address"},
        {"::1:3478", "invalid socket address"},
        {"[::1]:70000", "invalid socket address"},
    };
    for (const auto& c : cases) {
        const auto answer = run_query(c.server);
        ASSERT_THAT(answer, IsError()) << c.server;
        EXPECT_EQ(answer.error().text, c.error) << c.server;
    }
    EXPECT_EQ(v4_only.requests(), 0);
    // 300 ms at one request per 50 ms: the request went out again while no answer came.
    EXPECT_GE(silent.requests(), 3);
}

TEST(PublicIpv6Probe, FirstIpv6AnswerWinsOverFailures) {
    qel::log::ScopedCapture capture;
    StunResponder v4_only("127.0.0.1", kReported);
    StunResponder v4_answer("::1", kReportedV4);
    StunResponder v6_answer("::1", kReported);
    const std::string first = "127.0.0.1:" + std::to_string(v4_only.port());
    PublicIpv6State state;
    run_public_ipv6_probe(settings_for(state, {first, v6_server(v4_answer), v6_server(v6_answer)}, Clock::now()));

    ASSERT_TRUE(state.snapshot().address);
    EXPECT_EQ(state.snapshot().address->text(), "[2001:db8::7]:0");
    EXPECT_EQ(messages_at(capture.sink(), qel::log::Level::Warn),
              std::vector<std::string>{"Failed to bind IPv6 socket: Failed to resolve STUN ipv6 server address: " + first});
    EXPECT_EQ(messages_at(capture.sink(), qel::log::Level::Debug),
              std::vector<std::string>{"Found public IPv6 address via STUN server " + v6_server(v6_answer) +
                                       ": [2001:db8::7]:0"});
    EXPECT_TRUE(messages_at(capture.sink(), qel::log::Level::Error).empty());
}

TEST(PublicIpv6Probe, WinnerStopsTheOtherQueries) {
    StunResponder silent_a("::1", std::nullopt);
    StunResponder winner("::1", kReported);
    StunResponder silent_b("::1", std::nullopt);
    PublicIpv6State state;
    // With the product's own pacing the silent servers would see ten requests each if their
    // exchanges went on after the answer.
    run_public_ipv6_probe(settings_for(state, {v6_server(silent_a), v6_server(winner), v6_server(silent_b)},
                                       Clock::now(), StunTimings{}));
    ASSERT_TRUE(state.snapshot().address);
    EXPECT_LE(silent_a.requests(), 2);
    EXPECT_LE(silent_b.requests(), 2);
}

TEST(PublicIpv6Probe, AllFailedKeepsTheEarlierAddress) {
    qel::log::ScopedCapture capture;
    StunResponder v4_answer("::1", kReportedV4);
    StunResponder silent_a("::1", std::nullopt);
    StunResponder silent_b("::1", std::nullopt);
    PublicIpv6State state;
    const auto earlier = parse_v6("2001:db8::1", 0);
    state.store(earlier);
    run_public_ipv6_probe(
        settings_for(state, {v6_server(v4_answer), v6_server(silent_a), v6_server(silent_b)}, Clock::now()));

    EXPECT_EQ(state.snapshot().address, earlier);
    // The v4 answer fails at once; the silent ones time out later and their failure is told.
    EXPECT_EQ(messages_at(capture.sink(), qel::log::Level::Error),
              std::vector<std::string>{"Failed to get public IPv6 address: " + std::string(kStunTimedOut)});
    // The local check towards ::1 finds a loopback source: passed over without a record.
    EXPECT_TRUE(messages_at(capture.sink(), qel::log::Level::Warn).empty());
    EXPECT_TRUE(messages_at(capture.sink(), qel::log::Level::Debug).empty());
}

TEST(PublicIpv6Probe, SkippedWithinTheIntervalRunsAfterIt) {
    StunResponder server("::1", kReported);
    const std::vector<std::string> servers(3, v6_server(server));
    PublicIpv6State state;
    const auto t0 = Clock::now();
    ASSERT_TRUE(state.begin_probe(t0));
    {
        qel::log::ScopedCapture capture;
        run_public_ipv6_probe(settings_for(state, servers, t0 + 30s));
        EXPECT_TRUE(capture.sink().records().empty());
    }
    EXPECT_EQ(server.requests(), 0);
    EXPECT_FALSE(state.snapshot().address);
    EXPECT_EQ(state.snapshot().last_probe, t0);

    run_public_ipv6_probe(settings_for(state, servers, t0 + 61s));
    EXPECT_GE(server.requests(), 1);
    EXPECT_EQ(state.snapshot().last_probe, t0 + 61s);
    ASSERT_TRUE(state.snapshot().address);
    EXPECT_EQ(state.snapshot().address->text(), "[2001:db8::7]:0");
}

// Exit status of a child that found no network namespace to work in.
constexpr int kNoNamespace = 77;

int in_child(const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// In a network namespace with only loopback carrying `address`/64, probes with every
// server at that address; `answer` says whether the STUN responder there answers.
int probe_in_namespace(const std::string& address, bool answer, bool expect_local) {
    if (unshare(CLONE_NEWNET) != 0) return kNoNamespace;
    const std::string setup = "ip link set lo up && ip addr add " + address + "/64 dev lo nodad";
    if (std::system(setup.c_str()) != 0) return kNoNamespace;

    qel::log::ScopedCapture capture;
    StunResponder server("::", answer ? std::optional(kReported) : std::nullopt);
    const std::string text = "[" + address + "]:" + std::to_string(server.port());
    PublicIpv6State state;
    run_public_ipv6_probe(settings_for(state, std::vector<std::string>(3, text), Clock::now()));

    auto fail = [](const std::string& why) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    };
    const auto debug = messages_at(capture.sink(), qel::log::Level::Debug);
    const std::string local_record = "Found public IPv6 address locally: [" + address + "]:0";
    const bool logged_local = !debug.empty() && debug.front() == local_record;
    if (logged_local != expect_local) return fail("local record: " + (debug.empty() ? "none" : debug.front()));
    if (!messages_at(capture.sink(), qel::log::Level::Warn).empty()) return fail("unexpected warning");

    const auto stored = state.snapshot().address;
    if (answer) {
        const std::string stun_record = "Found public IPv6 address via STUN server " + text + ": [2001:db8::7]:0";
        if (debug.empty() || debug.back() != stun_record) return fail("no STUN record");
        if (!stored || stored->text() != "[2001:db8::7]:0") return fail("STUN result not stored");
        return 0;
    }
    if (messages_at(capture.sink(), qel::log::Level::Error).size() != 1) return fail("no error record");
    if (expect_local ? (!stored || stored->text() != "[" + address + "]:0") : stored.has_value()) {
        return fail("slot: " + (stored ? stored->text() : std::string("empty")));
    }
    return 0;
}

TEST(PublicIpv6LocalCheck, GlobalSourceAddressInOwnNamespace) {
    struct Case {
        const char* address;
        bool answer;
        bool global;
    };
    const Case cases[] = {
        {"2001:db8::5", true, true},   // stored and logged, then replaced by the STUN answer
        {"2001:db8::5", false, true},  // no answer: the local result stays
        {"3fff::5", true, true},       // last /8 of 2000::/3
        {"4000::5", true, false},
        {"1fff::5", true, false},
        {"fd00::1", false, false},     // unique local: passed over, the slot stays empty
    };
    for (const auto& c : cases) {
        const int code = in_child([&] { return probe_in_namespace(c.address, c.answer, c.global); });
        if (code == kNoNamespace) GTEST_SKIP() << "no network namespace with IPv6 here";
        EXPECT_EQ(code, 0) << c.address << (c.answer ? " answering" : " silent");
    }
}

}  // namespace
}  // namespace tarnwick::common
