// The NAT-type test against a fake rendezvous server on two neighbouring loopback ports: the
// outcomes, what is stored along the way, the receive rules, the back-off schedule in virtual
// time, and the cases in which no connection is made at all.
#include "common/nat_test_probe.hpp"
#include "common/probe_runtime.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/nat_test.hpp"
#include "config/options.hpp"
#include "config/rendezvous.hpp"
#include "config/socks.hpp"
#include "lib/log.hpp"
#include "socket_client/connect.hpp"
#include "support/config_home.hpp"
#include "support/loopback_port.hpp"
#include "support/result_matchers.hpp"
#include "support/run.hpp"
#include "support/scripted_peer.hpp"

namespace tarnwick::common {
namespace {

using qel::rendezvous::KeyExchangeMessage;
using qel::rendezvous::NatTestRequest;
using qel::rendezvous::NatTestResponse;
using qel::rendezvous::RendezvousMessage;
using qel::rendezvous::ServerConfigUpdate;
using qel::test::ScriptedPeer;
using ::qel::test::IsError;

// ---- frames over a blocking socket ----

std::string frame_of(const RendezvousMessage& message) {
    // Failures here are errors in the test itself, so they throw instead of returning a result.
    auto body = message.write_to_bytes();
    if (!body) throw std::runtime_error(body.error().text);
    qel::bytes_codec::ByteBuffer out;
    if (!qel::bytes_codec::FrameCodec{}.encode(std::span<const std::uint8_t>(body->data(), body->size()), out)) {
        throw std::runtime_error("frame too large");
    }
    // Copies the bytes out, because the view points into the local buffer.
    return std::string(out.view());
}

// The next frame body, none when the peer closes first.
std::optional<std::string> read_frame(int fd) {
    // The first byte alone tells how long the header is, so it is read before anything else. A
    // short result from read_exact means the peer closed, and every stage turns that into no
    // frame.
    const std::string first = qel::test::read_exact(fd, 1);
    if (first.size() != 1) return std::nullopt;
    // The low two bits hold the header length minus one, and the remaining bits hold the body
    // length. A 300-byte body has the header (300 << 2) | 1 = 1201 = 0x04B1, sent as B1 04: B1 & 3
    // is 1, so two header bytes, and 1201 >> 2 gives 300 again.
    const std::size_t header_len = (static_cast<unsigned char>(first[0]) & 3u) + 1;
    const std::string rest = qel::test::read_exact(fd, header_len - 1);
    if (rest.size() != header_len - 1) return std::nullopt;
    std::uint32_t header = 0;
    const std::string all = first + rest;
    // The header is little-endian. The cast to unsigned char comes before the widening, otherwise
    // a byte of 0x80 or more would be sign-extended and spoil the upper bits.
    for (std::size_t i = 0; i < header_len; ++i) header |= static_cast<std::uint32_t>(static_cast<unsigned char>(all[i])) << (8 * i);
    const std::size_t body_len = header >> 2;
    std::string body = qel::test::read_exact(fd, body_len);
    if (body.size() != body_len) return std::nullopt;
    return body;
}

// The port the client is seen to connect from, converted from network byte order. This is the
// value a real server reports back.
int source_port(int fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
    return ntohs(peer.sin_port);
}

RendezvousMessage response(std::int32_t port, std::optional<ServerConfigUpdate> update = std::nullopt) {
    RendezvousMessage m;
    // set() gives access to the stored member, so the fields are filled in place. Without an
    // update, config stays empty and the client has no server list to store.
    auto& r = m.member.set(NatTestResponse{});
    r.port = port;
    r.config = std::move(update);
    return m;
}

RendezvousMessage key_exchange() {
    RendezvousMessage m;
    m.member.set(KeyExchangeMessage{});
    return m;
}

// A valid message that is neither a NAT response nor a key exchange, for the case in which the
// client reads something it did not ask for.
RendezvousMessage other_message() {
    RendezvousMessage m;
    m.member.set(ServerConfigUpdate{});
    return m;
}

// What one fake server sends back, given the source port it saw.
using Answer = std::function<std::vector<RendezvousMessage>(int source_port)>;

// With 0 on both servers the reported ports agree; with 1 on one of them they differ by one, which
// imitates a NAT that maps each destination to a port of its own.
Answer report_source_port(int add = 0) {
    return [add](int port) { return std::vector<RendezvousMessage>{response(port + add)}; };
}

// A rendezvous server listening on two neighbouring loopback ports, P and P - 1, keeping the
// serial of every request it reads.
class FakeRendezvous {
public:
    FakeRendezvous(Answer upper, Answer lower) : upper_(std::move(upper)), lower_(std::move(lower)) {
        // The upper peer is given a port first, then the one below it is requested. If that is
        // taken, the constructor throws, the upper peer is dropped and the next round tries
        // another pair, up to 50 times. The handlers capture this, so the object must stay where
        // it was built.
        for (int attempt = 0; attempt < 50 && !lower_peer_; ++attempt) {
            upper_peer_ = std::make_unique<ScriptedPeer>([this](int fd) { serve(fd, upper_); });
            try {
                lower_peer_ = std::make_unique<ScriptedPeer>([this](int fd) { serve(fd, lower_); }, false,
                                                             static_cast<std::uint16_t>(upper_peer_->port() - 1));
            } catch (const std::runtime_error&) {
                upper_peer_.reset();
            }
        }
        if (!lower_peer_) throw std::runtime_error("no two neighbouring free ports");
    }

    std::string address() const { return upper_peer_->address(); }
    ScriptedPeer& upper() { return *upper_peer_; }
    ScriptedPeer& lower() { return *lower_peer_; }
    std::vector<std::int32_t> serials() const {
        // serve() runs on the peers' threads while the test reads from its own, so the list is
        // copied out under the lock.
        std::lock_guard lock(mutex_);
        return serials_;
    }

private:
    void serve(int fd, const Answer& answer) {
        const auto body = read_frame(fd);
        if (!body) return;
        auto request = RendezvousMessage::parse_from_bytes(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body->data()), body->size()));
        // A request that does not parse, or is of another kind, is not recorded but is still
        // answered; a test notices it through serials().
        if (request) {
            if (const auto* r = request->member.get_if<NatTestRequest>()) {
                std::lock_guard lock(mutex_);
                serials_.push_back(r->serial);
            }
        }
        const auto messages = answer(source_port(fd));
        if (messages.empty()) return;  // closes at once
        for (const auto& m : messages) qel::test::send_all(fd, frame_of(m));
        // Waits for the client to close first.
        char c;
        // Holding the connection open lets the client decide when it ends, so a short list of
        // answers is not mistaken for a peer that hung up. recv returns 0 on close and a negative
        // value on error, and both end the loop.
        while (::recv(fd, &c, 1, 0) > 0) {
        }
    }

    // The peers come last: destroying them joins the threads that use everything above.
    Answer upper_;
    Answer lower_;
    // Mutable so that the const serials() can lock it.
    mutable std::mutex mutex_;
    std::vector<std::int32_t> serials_;
    std::unique_ptr<ScriptedPeer> upper_peer_;
    std::unique_ptr<ScriptedPeer> lower_peer_;
};

// A clock that moves 5 ms at every reading.
struct SteppingClock {
    // The time sits behind a shared_ptr because the clock is passed by value: all copies advance
    // the same time. The first reading gives 5 ms and the second 10 ms, so a test that reads it
    // twice measures exactly 5 ms.
    std::shared_ptr<ProbeClock::time_point> t = std::make_shared<ProbeClock::time_point>();
    ProbeClock::time_point operator()() const { return *t += std::chrono::milliseconds(5); }
};

class NatTest : public qel::test::ConfigHome {
protected:
    void SetUp() override {
        ConfigHome::SetUp();
        // The flag is shared by the whole process. Left set by an earlier test, it would make the
        // thread body return without testing anything.
        nat_test_running().store(false);
        // The main channel of this application name is never served here unless a test does.
        main_channel_dir_ = "/tmp/" + qel::config::app_name() + "-" + std::to_string(::geteuid());
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code form does not throw on a failed removal, so the base class's TearDown
        // still runs.
        std::filesystem::remove_all(main_channel_dir_, ec);
        ConfigHome::TearDown();
    }

    static void use_server(const std::string& address) {
        auto& cell = qel::config::server_override_text();
        // The override is guarded by its own mutex, because probe threads may read it while a test
        // sets it.
        std::unique_lock lock(cell.mutex);
        cell.text = address;
    }

    // Runs a single attempt to its end. True means that a type was stored, false that the servers
    // gave no usable answer, and an error that a connection failed.
    static qel::Result<bool> run_test(SteppingClock clock = {}) {
        return qel::test::run(test_nat_type(clock));
    }

    // Runs the whole thread body with a recording sleep that calls `on_sleep` after each one.
    std::vector<std::int64_t> run_thread(std::function<void(std::size_t sleeps)> on_sleep = {}) {
        // The sleep only notes its duration and returns, so the whole schedule runs without real
        // waiting. The thread body runs here on the calling thread, which is why the seams may
        // capture locals by reference.
        std::vector<std::int64_t> sleeps;
        NatTestSeams seams{[&](std::chrono::seconds d) {
                               sleeps.push_back(d.count());
                               if (on_sleep) on_sleep(sleeps.size());
                           },
                           SteppingClock{}};
        run_nat_test_thread(seams);
        return sleeps;
    }

    std::string main_channel_dir_;
};

TEST_F(NatTest, SamePortsGiveAsymmetricFromOneLocalPort) {
    FakeRendezvous server(report_source_port(), report_source_port());
    use_server(server.address());
    // A value other than the default, so that finding it in both requests shows it was read from
    // the configuration.
    qel::config::set_serial(9);
    qel::log::ScopedCapture capture;

    auto r = run_test();
    ASSERT_OK(r);
    EXPECT_TRUE(*r);
    EXPECT_EQ(qel::config::get_nat_type(), kNatAsymmetric);
    EXPECT_EQ(qel::config::get_option(kLocalIpAddrOption), "127.0.0.1");
    // One request on each port, the same serial on both.
    EXPECT_EQ(server.serials(), (std::vector<std::int32_t>{9, 9}));
    // ASSERT, because the entries are indexed next.
    ASSERT_EQ(server.upper().clients().size(), 1u);
    ASSERT_EQ(server.lower().clients().size(), 1u);
    // Both connections must leave from the same local address and port. Otherwise the two reported
    // ports would differ even without a NAT, and the comparison would say nothing.
    EXPECT_EQ(server.upper().clients()[0], server.lower().clients()[0]);

    // The client address has the form host:port, so the text after the last colon is the port the
    // server saw and reported.
    const auto port = server.upper().clients()[0].substr(server.upper().clients()[0].rfind(':') + 1);
    EXPECT_TRUE(capture.sink().contains("Testing nat ..."));
    EXPECT_TRUE(capture.sink().contains("Got nat response from " + server.address() + ": port=" + port));
    // Two clock readings, 5 ms apart.
    EXPECT_TRUE(capture.sink().contains("Tested nat type: ASYMMETRIC in 5.000ms"));
}

TEST_F(NatTest, DifferentPortsGiveSymmetric) {
    // The second server reports one more than the port it saw, so the two answers cannot agree
    // although the client used a single local port.
    FakeRendezvous server(report_source_port(), report_source_port(1));
    use_server(server.address());
    qel::log::ScopedCapture capture;
    auto r = run_test();
    ASSERT_OK(r);
    EXPECT_TRUE(*r);
    EXPECT_EQ(qel::config::get_nat_type(), kNatSymmetric);
    EXPECT_TRUE(capture.sink().contains("Tested nat type: SYMMETRIC in "));
}

// The outcomes in which nothing is stored: a port not above 0, and answers that are not read.
TEST_F(NatTest, AnswersThatGiveNoType) {
    // Wraps a fixed list of messages as an Answer that ignores the source port.
    auto messages = [](std::vector<RendezvousMessage> m) { return [m](int) { return m; }; };
    const struct {
        const char* name;
        Answer upper;
        Answer lower;
        // The number of connections the second server sees, which tells how far the attempt went.
        // An unusable port or an unrelated message from the first server still leads on to the
        // second, while no answer at all ends the attempt there. Only one key exchange is passed
        // over, so in that case the response behind the second one is never read.
        int lower_accepts;
    } cases[] = {
        {"port 0 from the first", messages({response(0)}), report_source_port(), 1},
        {"negative port from the second", report_source_port(), messages({response(-5)}), 1},
        {"first closes without answer", messages({}), report_source_port(), 0},
        {"two key exchanges", messages({key_exchange(), key_exchange(), response(1)}), report_source_port(), 0},
        {"another message first: ignored, second still tried", messages({other_message()}), report_source_port(), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRendezvous server(c.upper, c.lower);
        use_server(server.address());
        auto r = run_test();
        ASSERT_OK(r);
        // Finding no type is a normal result of false, not an error; only a failed connection
        // gives an error.
        EXPECT_FALSE(*r);
        EXPECT_EQ(qel::config::get_nat_type(), 0);
        // The local address is stored before the request goes out, whatever follows.
        EXPECT_EQ(qel::config::get_option(kLocalIpAddrOption), "127.0.0.1");
        EXPECT_EQ(server.lower().accepted(), c.lower_accepts);
    }
}

TEST_F(NatTest, KeyExchangeBeforeTheResponseIsPassedOver) {
    // The same start as the "two key exchanges" case above, but with a single one, so the response
    // after it is still read.
    FakeRendezvous server([](int port) { return std::vector<RendezvousMessage>{key_exchange(), response(port)}; },
                          report_source_port());
    use_server(server.address());
    auto r = run_test();
    ASSERT_OK(r);
    EXPECT_TRUE(*r);
    EXPECT_EQ(qel::config::get_nat_type(), kNatAsymmetric);
}

TEST_F(NatTest, ServerListUpdateIsStoredEvenWhenTheTestFails) {
    // The first server delivers the update along with its port and the second closes at once, so
    // the list must have been stored before the second answer was awaited.
    ServerConfigUpdate update;
    update.serial = 7;
    update.rendezvous_servers = {"10.0.0.1:21116", "10.0.0.2:21116"};
    FakeRendezvous server([update](int port) { return std::vector<RendezvousMessage>{response(port, update)}; },
                          [](int) { return std::vector<RendezvousMessage>{}; });
    use_server(server.address());
    auto r = run_test();
    ASSERT_OK(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(qel::config::get_option(kRendezvousServersOption), "10.0.0.1:21116,10.0.0.2:21116");
    // The serial comes from the update and is stored with the list, so later requests carry the
    // new number.
    EXPECT_EQ(qel::config::get_serial(), 7);

    // An empty list is stored as the empty text.
    ServerConfigUpdate empty;
    // The option now holds two servers from the first half, so reading the empty text below shows
    // that they were replaced and not merely left alone.
    empty.serial = 8;
    FakeRendezvous second([empty](int port) { return std::vector<RendezvousMessage>{response(port, empty)}; },
                          report_source_port());
    use_server(second.address());
    r = run_test();
    ASSERT_OK(r);
    // This time both ports agree, so the update is stored on a successful attempt as well.
    EXPECT_TRUE(*r);
    EXPECT_EQ(qel::config::get_option(kRendezvousServersOption), "");
    EXPECT_EQ(qel::config::get_serial(), 8);
}

TEST_F(NatTest, RefusedSecondServerIsAnError) {
    // Only the upper port is served.
    ScriptedPeer upper([](int fd) {
        read_frame(fd);
        qel::test::send_all(fd, frame_of(response(source_port(fd))));
    });
    // The port below may be in use by someone else; the test needs it closed.
    const std::uint16_t below = static_cast<std::uint16_t>(upper.port() - 1);
    {
        // A plain connect shows whether anything listens there. If it succeeds, the refusal this
        // test relies on cannot happen, so the test is skipped instead of failing.
        const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(below);
        const bool served = ::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(probe);
        if (served) GTEST_SKIP() << "port below the fake server is in use";
    }
    use_server(upper.address());
    auto r = run_test();
    ASSERT_THAT(r, IsError());
    // The text names the port one below the configured one, which shows that the client works out
    // the second address itself.
    EXPECT_EQ(r.error().text, "Failed to connect to 127.0.0.1:" + std::to_string(below));
    EXPECT_EQ(qel::config::get_nat_type(), 0);
}

TEST_F(NatTest, ReceiveRules) {
    // A frame that does not decode is no message, and the next frame is not tried.
    ScriptedPeer peer([](int fd) {
        read_frame(fd);
        // The header 0x04 has low bits 00, so it is one byte long, and 4 >> 2 announces a one-byte
        // body. That body, 0xFF, is a varint cut short and cannot be decoded. The explicit length
        // of 2 fixes how many bytes are sent.
        qel::test::send_all(fd, std::string("\x04\xff", 2));
        // A good response right behind the bad frame: if the receiver went on reading, it would
        // return this one and the test would fail.
        qel::test::send_all(fd, frame_of(response(1)));
        char c;
        while (::recv(fd, &c, 1, 0) > 0) {
        }
    });
    // The lambda is a temporary, and the coroutine reaches its captures through it. That works
    // because run() finishes the coroutine before this full expression ends; keeping the awaitable
    // for later would leave it without its captures.
    auto got = qel::test::run([&]() -> boost::asio::awaitable<std::optional<RendezvousMessage>> {
        auto stream = co_await qel::socket_client::connect_tcp_via_proxy(peer.address(), std::nullopt, 3000);
        if (!stream) co_return std::nullopt;
        RendezvousMessage request;
        request.member.set(NatTestRequest{});
        (void)co_await stream->send_message(request);
        co_return co_await receive_rendezvous_message(*stream, std::nullopt);
    }());
    EXPECT_FALSE(got.has_value());

    // A message whose oneof is empty is returned as it is; a peer that stays silent past the
    // wait gives none.
    ScriptedPeer silent_then_empty([](int fd) {
        read_frame(fd);
        qel::test::send_all(fd, frame_of(RendezvousMessage{}));
        char c;
        // The peer sends nothing more but keeps the connection open, so the second receive below
        // ends through its wait of 50 and not through a close.
        while (::recv(fd, &c, 1, 0) > 0) {
        }
    });
    std::optional<RendezvousMessage> empty;
    std::optional<RendezvousMessage> after_wait;
    qel::test::run([&]() -> boost::asio::awaitable<int> {
        auto stream = co_await qel::socket_client::connect_tcp_via_proxy(silent_then_empty.address(), std::nullopt, 3000);
        if (!stream) co_return 0;
        RendezvousMessage request;
        request.member.set(NatTestRequest{});
        (void)co_await stream->send_message(request);
        // Both receives use the same stream: the first takes the one frame there is, and the
        // second finds silence.
        empty = co_await receive_rendezvous_message(*stream, std::nullopt);
        after_wait = co_await receive_rendezvous_message(*stream, 50);
        co_return 0;
    }());
    ASSERT_TRUE(empty.has_value());
    // The outer optional says that a message arrived and the inner one that it carries no member;
    // the two must not be confused.
    EXPECT_FALSE(empty->member.has_value());
    EXPECT_FALSE(after_wait.has_value());
}

TEST_F(NatTest, ThreadStoresTheTypeAndStops) {
    FakeRendezvous server(report_source_port(), report_source_port());
    use_server(server.address());
    EXPECT_TRUE(run_thread().empty());  // the first attempt stored a type: no sleep
    EXPECT_EQ(qel::config::get_nat_type(), kNatAsymmetric);
    EXPECT_FALSE(nat_test_running().load());
}

TEST_F(NatTest, BackOffScheduleInVirtualTimeUntilATypeIsStored) {
    // Nothing listens on this port, so each attempt fails at the first connection and the back-off
    // is all that is left to observe.
    use_server("127.0.0.1:" + std::to_string(qel::test::unused_loopback_port()));
    qel::log::ScopedCapture capture;
    // After ten sleeps a type turns up (as another test would store it): the next failed
    // attempt ends the thread.
    const auto sleeps = run_thread([](std::size_t n) {
        if (n == 10) qel::config::set_nat_type(kNatAsymmetric);
    });
    // Each delay is twice the last plus one, held at 300: after 255 would come 511, which is cut
    // to 300, and 300 itself would give 601, cut again.
    EXPECT_EQ(sleeps, (std::vector<std::int64_t>{1, 3, 7, 15, 31, 63, 127, 255, 300, 300}));
    std::size_t records = 0;
    for (const auto& rec : capture.sink().records()) {
        if (rec.message.starts_with("test nat: ")) {
            ++records;
            EXPECT_EQ(rec.level, qel::log::Level::Error);
            EXPECT_EQ(rec.target, "libtarnwick::common");
        }
    }
    // One record per failed attempt: ten that were followed by a sleep, and the eleventh, which
    // finds the stored type and ends without sleeping.
    EXPECT_EQ(records, 11u);
    EXPECT_FALSE(nat_test_running().load());
}

// An exception inside the thread (here from the back-off's sleep) ends that thread alone: it is
// recorded, and the test may run again later.
TEST_F(NatTest, AnExceptionEndsTheThreadWithARecordAndLetsTheNextTestStart) {
    use_server("127.0.0.1:" + std::to_string(qel::test::unused_loopback_port()));
    qel::log::ScopedCapture capture;
    // The first attempt fails to connect, so the body reaches its sleep, and the exception leaves
    // run_nat_test_thread from there.
    NatTestSeams seams{[](std::chrono::seconds) { throw std::runtime_error("no more sleep"); }, SteppingClock{}};
    run_probe_thread("nat test", [&] { run_nat_test_thread(seams); });
    // The flag has to be cleared while the exception unwinds. Left set, it would block every later
    // test in the process.
    EXPECT_FALSE(nat_test_running().load());
    bool recorded = false;
    for (const auto& rec : capture.sink().records()) {
        // The record is built from the name given to run_probe_thread and the text of the
        // exception.
        if (rec.message == "nat test thread ended by an exception: no more sleep") {
            recorded = true;
            EXPECT_EQ(rec.level, qel::log::Level::Error);
            EXPECT_EQ(rec.target, "libtarnwick::common");
        }
    }
    EXPECT_TRUE(recorded);
}

TEST_F(NatTest, StoredTypeEndsTheThreadAfterOneFailedAttempt) {
    use_server("127.0.0.1:" + std::to_string(qel::test::unused_loopback_port()));
    // The type is in place before the start, so the stored value is consulted only after an
    // attempt has failed: one record is written, yet no sleep follows.
    qel::config::set_nat_type(kNatAsymmetric);
    qel::log::ScopedCapture capture;
    EXPECT_TRUE(run_thread().empty());
    EXPECT_EQ(qel::config::get_nat_type(), kNatAsymmetric);
    std::size_t records = 0;
    for (const auto& m : capture.sink().messages()) records += m.starts_with("test nat: ") ? 1 : 0;
    EXPECT_EQ(records, 1u);
}

TEST_F(NatTest, ProxyOrWebSocketStoresSymmetricWithoutConnecting) {
    FakeRendezvous server(report_source_port(), report_source_port());
    use_server(server.address());
    const struct {
        const char* name;
        // Changes the configuration for one case; it runs after the common clean-up in the loop.
        std::function<void()> setup;
        std::int32_t expected;
        int accepts;
    } cases[] = {
        {"proxy", [] { qel::config::set_socks(qel::config::Socks5Server{"socks5://127.0.0.1:1", "", ""}); },
         kNatSymmetric, 0},
        {"websocket", [] { qel::config::set_option("allow-websocket", "Y"); }, kNatSymmetric, 0},
        // Only the exact text "Y" counts.
        {"websocket lower case", [] { qel::config::set_option("allow-websocket", "y"); }, kNatAsymmetric, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the case before. A proxy left in place would decide the later cases, and a type
        // left stored would hide whether this case stored one.
        qel::config::set_socks(std::nullopt);
        qel::config::set_option("allow-websocket", "");
        qel::config::set_nat_type(0);
        // One server is shared by all cases and its counter keeps growing, so only the difference
        // from here belongs to this case.
        const int before = server.upper().accepted();
        c.setup();
        EXPECT_TRUE(run_thread().empty());
        EXPECT_EQ(qel::config::get_nat_type(), c.expected);
        EXPECT_EQ(server.upper().accepted() - before, c.accepts);
        EXPECT_FALSE(nat_test_running().load());
    }
}

// The main channel's answer is stored before the decision: a direct local configuration that
// the main channel says uses WebSocket gives SYMMETRIC without a connection.
TEST_F(NatTest, MainChannelAnswerDecides) {
    FakeRendezvous server(report_source_port(), report_source_port());
    use_server(server.address());
    std::filesystem::create_directories(main_channel_dir_);
    // The socket is placed where the client looks for the main channel: a directory named after
    // the application and the effective user id, with the name ipc inside it.
    const std::string path = main_channel_dir_ + "/ipc";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; addr was zero-initialised, so the path
    // stays terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    // Listening starts before the thread body runs, so a connection made before the helper thread
    // reaches accept waits in the queue and is not refused.
    ASSERT_EQ(::listen(listener, 4), 0);
    std::thread main_channel([listener] {
        const int peer = ::accept(listener, nullptr, nullptr);
        if (peer < 0) return;
        char buffer[256];
        (void)::read(peer, buffer, sizeof buffer);
        // The answer carries no proxy and "Y" for WebSocket, while the local configuration of this
        // test has neither set.
        const std::string body = R"({"t":"SocksWs","c":[null,"Y"]})";
        // The body is 30 bytes, so the header is (30 << 2) | 1 = 121. The low bits 01 announce two
        // header bytes, which are sent low byte first as 79 00, and 121 >> 2 gives 30 again.
        const std::uint32_t header = (static_cast<std::uint32_t>(body.size()) << 2) | 1;
        std::string reply{static_cast<char>(header & 0xFF), static_cast<char>(header >> 8)};
        reply += body;
        (void)!::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
        // Keeps the channel open until the client closes it, so the reply is not cut off by an
        // early close.
        while (::read(peer, buffer, sizeof buffer) > 0) {
        }
        ::close(peer);
    });
    EXPECT_TRUE(run_thread().empty());
    // The helper ends once the client has closed its side; the listener is closed only after that,
    // when nothing uses it any more.
    main_channel.join();
    ::close(listener);
    EXPECT_EQ(qel::config::get_option("allow-websocket"), "Y");
    EXPECT_EQ(qel::config::get_nat_type(), kNatSymmetric);
    // The FakeRendezvous would have answered with equal ports, that is ASYMMETRIC, so both the
    // type and this count show that it was not asked.
    EXPECT_EQ(server.upper().accepted(), 0);
}

TEST_F(NatTest, OneTestAtATime) {
    FakeRendezvous server(report_source_port(), report_source_port());
    use_server(server.address());
    // Stands in for a test already in progress on another thread.
    nat_test_running().store(true);
    EXPECT_TRUE(run_thread().empty());
    // The flag stays as the running test left it, and nothing was tested.
    EXPECT_TRUE(nat_test_running().load());
    EXPECT_EQ(server.upper().accepted(), 0);
    EXPECT_EQ(qel::config::get_nat_type(), 0);
}

TEST_F(NatTest, ProbesStartOnlyWhenDirectUseFlips) {
    qel::config::set_socks(qel::config::Socks5Server{"socks5://127.0.0.1:1", "", ""});
    // Still proxied: nothing starts, so no type is stored.
    start_network_probes_on_change(false);
    // That nothing starts can only be seen by waiting: the pause gives a wrongly started thread
    // time to store a type. The argument tells whether direct use was possible before the change.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(qel::config::get_nat_type(), 0);
    // Direct before, proxied now: the NAT-test thread stores SYMMETRIC without connecting.
    start_network_probes_on_change(true);
    // The probe runs on its own thread, so the result is polled for up to 200 times 20 ms, about 4
    // seconds, and the loop ends as soon as a type appears.
    for (int i = 0; i < 200 && qel::config::get_nat_type() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(qel::config::get_nat_type(), kNatSymmetric);
    // The type is stored before the thread ends. Waiting for the flag, for up to about 2 seconds,
    // keeps the thread from still running when TearDown and the next test change the shared
    // configuration.
    for (int i = 0; i < 200 && nat_test_running().load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace
}  // namespace tarnwick::common
