// The connection loop and the configuration-sync arm over a real socket pair: the sync-only
// rule of "_service", skipped frames elsewhere, records, the acknowledgement and its failure,
// and the follow-up checks when a task is dropped or two pushes interleave.
#include "ipc/connection_loop.hpp"

#include <chrono>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bytes_codec/frame_codec.hpp"
#include "ipc/message/data.hpp"
#include "lib/log.hpp"
#include "lib/log_targets.hpp"
#include "rendezvous_mediator/rendezvous_mediator.hpp"
#include "server/audio_service/audio_service.hpp"
#include "support/config_home.hpp"
#include "support/result_matchers.hpp"

namespace tarnwick::ipc {
namespace {

namespace asio = boost::asio;
using qel::log::Level;
using namespace std::chrono_literals;

constexpr auto kWait = 20s;

std::size_t count(const qel::log::CaptureSink& sink, std::string_view needle) {
    std::size_t n = 0;
    for (const auto& m : sink.messages()) n += (m.find(needle) != std::string::npos);
    return n;
}

// The records of the IPC module (the configuration store writes records of its own).
std::vector<qel::log::CaptureSink::Captured> ipc_records(const qel::log::CaptureSink& sink) {
    std::vector<qel::log::CaptureSink::Captured> out;
    for (auto& r : sink.records()) {
        if (r.target == qel::log::target::ipc) out.push_back(r);
    }
    return out;
}

// The peer's end: a raw socket the test writes frames to and reads frames from.
class Peer {
public:
    explicit Peer(int fd) : fd_(fd) {}
    ~Peer() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void send(const std::string& body) {
        auto header = qel::bytes_codec::frame_header(body.size());
        ASSERT_OK(header);
        std::string bytes(reinterpret_cast<const char*>(header->bytes.data()), header->size);
        bytes += body;
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // Takes what has arrived; false once the service closed its end.
    bool drain() {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                in_.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0) closed_ = true;
            return !closed_;
        }
    }
    // The next whole frame body, if one has arrived.
    std::optional<std::string> frame() {
        drain();
        if (in_.empty()) return std::nullopt;
        const std::size_t header = (static_cast<unsigned char>(in_[0]) & 3u) + 1;
        if (in_.size() < header) return std::nullopt;
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < header; ++i) value |= std::uint64_t{static_cast<unsigned char>(in_[i])} << (8 * i);
        const std::size_t length = value >> 2;
        if (in_.size() < header + length) return std::nullopt;
        std::string body = in_.substr(header, length);
        in_.erase(0, header + length);
        return body;
    }
    bool closed() {
        drain();
        return closed_;
    }
    int fd() const { return fd_; }

private:
    int fd_;
    std::string in_;
    bool closed_ = false;
};

const std::string kAck = write_data_json(Data(data::SyncConfig{}));
const std::string kClose = write_data_json(Data(data::Close{}));
// A variant the handler has no arm for; Close would end the test process.
const std::string kTest = write_data_json(Data(data::Test{}));

class ConnectionLoop : public qel::test::ConfigHome {
protected:
    void SetUp() override {
        ConfigHome::SetUp();  // resets the process state
    }

    // Starts a loop for `postfix` on one end of a new socket pair; gives the other end.
    std::unique_ptr<Peer> serve(const std::string& postfix, int* service_fd = nullptr) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        UnixSocket socket(*io_, asio::local::stream_protocol(), fds[0]);
        if (service_fd) *service_fd = fds[0];
        asio::co_spawn(*io_, serve_ipc_connection(IpcConnection(std::move(socket)), postfix), asio::detached);
        return std::make_unique<Peer>(fds[1]);
    }

    // Runs the service side until `done` holds; false on time-out.
    bool pump_until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            io_->run_one_for(5ms);
        }
        return true;
    }
    std::optional<std::string> answer(Peer& peer) {
        std::optional<std::string> body;
        pump_until([&] { return (body = peer.frame()).has_value() || peer.closed(); });
        return body;
    }

    static std::string push(std::map<std::string, std::string, std::less<>> options) {
        ConfigPair docs{qel::config::get_config(), qel::config::get_config2()};
        docs.second.options = std::move(options);
        return write_data_json(Data(data::SyncConfig{docs}));
    }

    std::unique_ptr<asio::io_context> io_ = std::make_unique<asio::io_context>(1);
};

TEST_F(ConnectionLoop, ServiceChannelHandlesPushesInOrderThenRejectsAnotherKind) {
    qel::log::ScopedCapture capture;
    auto peer = serve("_service");
    peer->send(push({{"stop-service", "Y"}}));
    peer->send(push({{"stop-service", "Y"}, {"audio-input", "line"}}));
    peer->send(kClose);
    EXPECT_EQ(answer(*peer), kAck);
    EXPECT_EQ(answer(*peer), kAck);
    ASSERT_TRUE(pump_until([&] { return peer->closed(); }));
    EXPECT_EQ(peer->frame(), std::nullopt) << "a rejected message is never answered";
    EXPECT_EQ(qel::config::get_option("audio-input"), "line");
    const std::string rejection = "Rejected non-sync data on protected _service IPC channel: postfix=_service, "
                                  "data_kind=Discriminant(7), peer_uid=Some(" + std::to_string(::geteuid()) + ")";
    EXPECT_TRUE(capture.sink().contains(rejection));
    EXPECT_EQ(count(capture.sink(), "server restart"), 1u);  // the second push changed no rendezvous option
}

TEST_F(ConnectionLoop, InvalidBodyEndsTheServiceChannelSilently) {
    qel::log::ScopedCapture capture;
    auto peer = serve("_service");
    peer->send("not json at all");
    ASSERT_TRUE(pump_until([&] { return peer->closed(); }));
    EXPECT_TRUE(ipc_records(capture.sink()).empty());
}

TEST_F(ConnectionLoop, OtherPostfixesSkipInvalidBodiesAndPassEveryKind) {
    for (const std::string postfix : {"", "_uinput_abc"}) {
        SCOPED_TRACE(postfix);
        auto peer = serve(postfix);
        peer->send("{\xff}");
        peer->send("not json");
        peer->send(kTest);
        peer->send(kAck);  // no payload: answered with the documents
        const auto documents = answer(*peer);
        ASSERT_TRUE(documents);
        auto read = read_data_json(*documents);
        ASSERT_OK(read);
        auto* sync = std::get_if<data::SyncConfig>(&*read);
        ASSERT_NE(sync, nullptr);
        ASSERT_TRUE(sync->value);
        EXPECT_EQ(sync->value->second, qel::config::get_config2());
        EXPECT_FALSE(peer->closed());
    }
}

TEST_F(ConnectionLoop, PeerClosingBetweenMessagesGivesOneTraceRecord) {
    qel::log::ScopedCapture capture;
    auto peer = serve("_service");
    peer->send(kAck);
    ASSERT_TRUE(answer(*peer));
    peer->close();
    ASSERT_TRUE(pump_until([&] { return count(capture.sink(), "connection closed") > 0; }));
    const auto records = ipc_records(capture.sink());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::Trace);
    EXPECT_EQ(records[0].message, "ipc '_service' connection closed: reset by the peer");
}

TEST_F(ConnectionLoop, FailedAcknowledgementIsReportedAndTheFollowUpStillRuns) {
    qel::log::ScopedCapture capture;
    auto peer = serve("_service");
    peer->send(push({{"stop-service", "Y"}}));
    peer->close();
    ASSERT_TRUE(pump_until([&] { return count(capture.sink(), "connection closed") > 0; }));
    EXPECT_EQ(qel::config::get_option("stop-service"), "Y");
    EXPECT_TRUE(rendezvous_mediator::rendezvous_restart_flags().second.load());
    bool reported = false;
    for (const auto& r : capture.sink().records()) {
        reported |= r.level == Level::Debug && r.message.find(", libtarnwick::ipc:") != std::string::npos;
    }
    EXPECT_TRUE(reported) << "no debug record for the failed acknowledgement";
}

// Fills the service end's send buffer, so that its next write waits.
void fill_send_buffer(int fd) {
    const std::string junk(65536, 'j');
    while (::send(fd, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
}

TEST_F(ConnectionLoop, TaskDroppedWhileTheAcknowledgementIsPendingRunsTheFollowUpOnce) {
    qel::log::ScopedCapture capture(Level::Info);
    int service_fd = -1;
    auto peer = serve("_service", &service_fd);
    fill_send_buffer(service_fd);
    peer->send(push({{"stop-service", "Y"}}));
    ASSERT_TRUE(pump_until([] { return qel::config::get_option("stop-service") == "Y"; }));
    for (int i = 0; i < 20; ++i) io_->run_one_for(1ms);
    EXPECT_EQ(count(capture.sink(), "server restart"), 0u) << "the follow-up ran before the acknowledgement";
    io_.reset();  // drops the connection task inside its pending write
    EXPECT_EQ(count(capture.sink(), "server restart"), 1u);
    EXPECT_TRUE(rendezvous_mediator::rendezvous_restart_flags().first.load());
}

TEST_F(ConnectionLoop, PushesOfTwoConnectionsInterleaveAtTheAcknowledgement) {
    qel::log::ScopedCapture capture(Level::Info);
    int first_fd = -1;
    auto first = serve("_service", &first_fd);
    auto second = serve("_service");
    fill_send_buffer(first_fd);
    first->send(push({{"stop-service", "Y"}, {"audio-input", "mic"}}));
    ASSERT_TRUE(pump_until([] { return qel::config::get_option("stop-service") == "Y"; }));
    // The first push waits at its acknowledgement; the second is served meanwhile and, having
    // seen the first one's options as its "before", requests no rendezvous restart.
    second->send(push({{"stop-service", "Y"}, {"audio-input", "line"}}));
    EXPECT_EQ(answer(*second), kAck);
    EXPECT_EQ(count(capture.sink(), "server restart"), 0u);
    EXPECT_EQ(count(capture.sink(), "restart the audio service"), 1u);
    // Reading the first connection lets its acknowledgement through; its follow-up compares
    // against the options as both pushes left them.
    ASSERT_TRUE(pump_until([&] {
        char buf[65536];
        while (::recv(first->fd(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
        return count(capture.sink(), "server restart") == 1;
    }));
    EXPECT_EQ(count(capture.sink(), "restart the audio service"), 2u);
}

}  // namespace
}  // namespace tarnwick::ipc
