// Sends on accepted connections, through the real server, connection loop and handler: a
// peer that asks for a large answer and never reads is cut off once it has made no progress
// for the stall limit, a peer that reads slowly is not, a connection whose answer could not be
// sent ends at once with one failed-send record however much the peer had queued, and no
// peer's queued requests keep the others waiting.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "bytes_codec/frame_codec.hpp"
#include "config/options.hpp"
#include "config/paths.hpp"
#include "ipc/connection_loop.hpp"
#include "ipc/message/data.hpp"
#include "ipc/server.hpp"
#include "lib/log.hpp"
#include "support/config_home.hpp"
#include "support/result_matchers.hpp"

namespace tarnwick::ipc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 30s;
// Long enough that another peer's exchange fits well inside it on a loaded machine.
constexpr auto kStallLimit = 3000ms;
// For slow readers: a reader at 1 KiB/s frees a written piece every 4 s, well within it.
constexpr auto kSlowReaderStallLimit = 10s;
// How long the slow readers keep their pace: the limit comes round twice meanwhile.
constexpr auto kSlowReadingTime = kSlowReaderStallLimit * 5 / 2;
// The requests a hostile peer queues before the service reads any of them.
constexpr int kQueuedRequests = 10000;
// The requests each of two peers queues for the turn-taking check.
constexpr int kTurnRequests = 50;
// The failed-send record of an Options answer.
constexpr std::string_view kOptionsSendRecord = ", libtarnwick::ipc:src/ipc:917:17";
// Far more than the socket buffers between the service and a peer hold.
constexpr std::size_t kLargeOptionBytes = 4 << 20;

// A blocking client of the served socket that writes frames and peeks at what arrived.
class Client {
public:
    explicit Client(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.data(), path.size());
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    static std::string frame(const Data& message) {
        const std::string body = write_data_json(message);
        const auto header = qel::bytes_codec::frame_header(body.size());
        EXPECT_OK(header);
        return std::string(reinterpret_cast<const char*>(header->bytes.data()), header->size) + body;
    }
    void send(const Data& message) {
        const std::string bytes = frame(message);
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // Queues `count` copies of `message` in one write, before the service reads any.
    void queue(const Data& message, int count) {
        std::string bytes;
        const std::string one = frame(message);
        for (int i = 0; i < count; ++i) bytes += one;
        // Room for all of it on our side, as a peer may ask for (the system caps it).
        const int room = static_cast<int>(2 * bytes.size());
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // Never blocks: nothing reads until the test runs the service.
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            ASSERT_GT(n, 0) << "the socket took " << sent << " of " << bytes.size() << " bytes: " << std::strerror(errno);
            sent += static_cast<std::size_t>(n);
        }
    }
    // Takes every whole frame that has arrived; how many.
    int take_frames() {
        int count = 0;
        while (whole_frame()) {
            take_frame();
            ++count;
        }
        return count;
    }
    // Waits for up to `count` bytes and takes them; false at the end of the stream or when
    // nothing comes within kWait.
    bool read_exactly(std::size_t count) {
        std::vector<char> buf(count);
        std::size_t got = 0;
        while (got < count) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) <= 0) return false;
            const ssize_t n = ::recv(fd_, buf.data() + got, count - got, 0);
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        in_.append(buf.data(), count);
        return true;
    }
    // Reads until the first frame is whole; false at the end of the stream or on a hang.
    bool read_whole_frame() {
        while (!whole_frame()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) <= 0) return false;
            char buf[1 << 16];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return false;
            in_.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    void close() {
        ::close(fd_);
        fd_ = -1;
    }
    // Bytes (or the end of the stream) are waiting, without taking them.
    bool readable() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
    // Takes what has arrived; true once a whole frame is there.
    bool whole_frame() {
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) in_.append(buf, static_cast<std::size_t>(n));
        const auto [header, body] = frame_sizes();
        return header > 0 && in_.size() >= header + body;
    }
    // The whole frame whole_frame found, as a message.
    std::optional<Data> take_frame() {
        const auto [header, body] = frame_sizes();
        auto message = read_data_json(std::string_view(in_).substr(header, body));
        in_.erase(0, header + body);
        if (!message) return std::nullopt;
        return std::move(*message);
    }
    // Reads everything to the end of the stream; true when the service closed its end.
    bool drain_to_end() {
        char buf[1 << 16];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) <= 0) return false;
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n == 0) return true;
            if (n < 0) return errno == ECONNRESET;
        }
    }

private:
    // Header and body length of the first frame received; a header of 0 when it is incomplete.
    std::pair<std::size_t, std::size_t> frame_sizes() const {
        if (in_.empty()) return {0, 0};
        const std::size_t header = (static_cast<unsigned char>(in_[0]) & 3u) + 1;
        if (in_.size() < header) return {0, 0};
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < header; ++i) value |= std::uint64_t{static_cast<unsigned char>(in_[i])} << (8 * i);
        return {header, static_cast<std::size_t>(value >> 2)};
    }

    int fd_ = -1;
    std::string in_;
};

// The connection loop, counting the connections whose loop has ended and been released.
asio::awaitable<void> counted_loop(IpcConnection conn, std::string postfix, int* ended) {
    co_await serve_ipc_connection(std::move(conn), std::move(postfix));
    ++*ended;
}

class ServerSendStall : public qel::test::ConfigHome {
protected:
    void SetUp() override {
        ConfigHome::SetUp();
        qel::config::set_options({{"large", std::string(kLargeOptionBytes, 'L')}});
        ConnectionTask task = [this](IpcConnection conn, std::string postfix) {
            return counted_loop(std::move(conn), std::move(postfix), &ended_);
        };
        asio::co_spawn(
            *io_,
            [task, this, limit = stall_limit()]() -> asio::awaitable<void> {
                failed_ = co_await serve_ipc("", task, limit);
            },
            asio::detached);
        const std::string pid_file = qel::config::ipc_path("") + ".pid";
        ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(pid_file); })) << "the server did not start";
    }
    void TearDown() override {
        io_.reset();
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::path(qel::config::ipc_path("")).parent_path(), ec);
    }

    virtual std::chrono::milliseconds stall_limit() const { return kStallLimit; }

    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds wait = kWait) {
        const auto deadline = Clock::now() + wait;
        while (!done()) {
            if (Clock::now() > deadline) return false;
            io_->run_one_for(5ms);
        }
        return true;
    }

    std::unique_ptr<asio::io_context> io_ = std::make_unique<asio::io_context>(1);
    int ended_ = 0;
    std::optional<qel::Error> failed_;
};

TEST_F(ServerSendStall, PeerThatNeverReadsIsCutOffWhileOthersAreServed) {
    qel::log::ScopedCapture capture;
    const std::string path = qel::config::ipc_path("");
    Client stalled(path);
    // Read before the request goes out, so the server's stall clock can only start later.
    const auto asked_at = Clock::now();
    stalled.send(Data(data::Options{}));
    // The answer has started to go out and now waits for a peer that takes nothing.
    ASSERT_TRUE(pump_until([&] { return stalled.readable(); }));

    Client other(path);
    other.send(Data(data::NatType{}));
    ASSERT_TRUE(pump_until([&] { return other.whole_frame(); }));
    const std::optional<Data> answer = other.take_frame();
    EXPECT_TRUE(answer && std::holds_alternative<data::NatType>(*answer));
    EXPECT_EQ(ended_, 0) << "the other peer was served only after the stalled one was cut off";

    ASSERT_TRUE(pump_until([&] { return ended_ == 1; })) << "the stalled connection was never ended";
    EXPECT_GE(Clock::now() - asked_at, kStallLimit);
    EXPECT_TRUE(capture.sink().contains("deadline has elapsed, libtarnwick::ipc:src/ipc:917:17"));
    EXPECT_TRUE(capture.sink().contains("ipc '' connection closed: reset by the peer"));
    // The peer finds the stream ended once it reads what had reached it.
    EXPECT_TRUE(stalled.drain_to_end());

    // The server goes on serving.
    other.send(Data(data::NatType{}));
    ASSERT_TRUE(pump_until([&] { return other.whole_frame(); }));
    EXPECT_EQ(ended_, 1);
    EXPECT_FALSE(failed_.has_value());
}

// How many records hold `needle`.
std::size_t records_with(const qel::log::CaptureSink& sink, std::string_view needle) {
    std::size_t count = 0;
    for (const std::string& message : sink.messages()) count += message.find(needle) != std::string::npos;
    return count;
}

// Peers that queued many requests for a large answer, then closed or never read: once one
// answer has failed at the socket the connection ends, with one failed-send record, and the
// queued rest is never handled. Meanwhile another peer is answered each time it asks.
TEST_F(ServerSendStall, ADeadStreamEndsAfterOneFailedSendWhileOthersAreServed) {
    constexpr int kClosing = 3;
    constexpr int kNeverReading = 3;
    qel::log::ScopedCapture capture;
    const std::string path = qel::config::ipc_path("");
    std::vector<std::unique_ptr<Client>> hostile;
    for (int i = 0; i < kClosing + kNeverReading; ++i) {
        hostile.push_back(std::make_unique<Client>(path));
        hostile.back()->queue(Data(data::Options{}), kQueuedRequests);
        if (i < kClosing) hostile.back()->close();
    }
    Client other(path);
    int answered = 0;
    while (ended_ < kClosing + kNeverReading) {
        other.send(Data(data::NatType{}));
        ASSERT_TRUE(pump_until([&] { return other.whole_frame(); })) << "the other peer waited in vain";
        const std::optional<Data> answer = other.take_frame();
        ASSERT_TRUE(answer && std::holds_alternative<data::NatType>(*answer));
        ++answered;
    }
    EXPECT_GE(answered, 1);
    EXPECT_EQ(records_with(capture.sink(), kOptionsSendRecord), std::size_t{kClosing + kNeverReading});
    EXPECT_EQ(records_with(capture.sink(), "ipc '' connection closed: reset by the peer"),
              std::size_t{kClosing + kNeverReading});
    for (int i = kClosing; i < kClosing + kNeverReading; ++i) EXPECT_TRUE(hostile[i]->drain_to_end());

    other.send(Data(data::NatType{}));
    ASSERT_TRUE(pump_until([&] { return other.whole_frame(); }));
    EXPECT_EQ(ended_, kClosing + kNeverReading);
}

// Two peers whose many requests arrive at once are served in turns, one request at a time:
// neither waits until the other's queue is done. Counted in requests between two steps of the
// runtime, not in time, so the verdict holds on a machine of any speed.
TEST_F(ServerSendStall, PeersWithQueuedRequestsTakeTurns) {
    const std::string path = qel::config::ipc_path("");
    Client first(path);
    Client second(path);
    // Both loops run and wait for their next request.
    for (Client* client : {&first, &second}) {
        client->send(Data(data::NatType{}));
        ASSERT_TRUE(pump_until([&] { return client->whole_frame(); }));
        client->take_frame();
    }
    first.queue(Data(data::NatType{}), kTurnRequests);
    second.queue(Data(data::NatType{}), kTurnRequests);
    int first_answers = 0;
    int second_answers = 0;
    int behind_at_first_done = -1;
    ASSERT_TRUE(pump_until([&] {
        first_answers += first.take_frames();
        second_answers += second.take_frames();
        if (behind_at_first_done < 0 && (first_answers == kTurnRequests || second_answers == kTurnRequests)) {
            behind_at_first_done = std::min(first_answers, second_answers);
        }
        return first_answers == kTurnRequests && second_answers == kTurnRequests;
    }));
    // Strict turns leave the other one answer behind; half the queue is a wide margin.
    EXPECT_GE(behind_at_first_done, kTurnRequests / 2);
    EXPECT_EQ(ended_, 0);
}

// The slow readers' fixture: a stall limit that a 1 KiB/s reader's progress fits well inside.
class ServerSlowReaders : public ServerSendStall {
protected:
    std::chrono::milliseconds stall_limit() const override { return kSlowReaderStallLimit; }
};

// Reads `bytes_per_second` in half-second steps for kSlowReadingTime, then the rest of the
// answer at full speed; true when the whole answer came.
bool read_slowly(Client& client, std::size_t bytes_per_second, const std::atomic<bool>& pace_over) {
    constexpr auto kStep = 500ms;
    const auto until = Clock::now() + kSlowReadingTime;
    while (Clock::now() < until) {
        if (!client.read_exactly(bytes_per_second / 2)) return false;
        std::this_thread::sleep_for(kStep);
    }
    while (!pace_over) std::this_thread::sleep_for(10ms);
    return client.read_whole_frame();
}

// Readers at 1 and 2 KiB/s take far longer than the stall limit for what the socket holds,
// and are never cut off; a peer beside them that never reads still is, at the limit.
TEST_F(ServerSlowReaders, SlowReadersAreKeptAndAPeerThatNeverReadsIsCut) {
    constexpr std::size_t kRates[] = {1024, 2048};
    qel::log::ScopedCapture capture;
    const std::string path = qel::config::ipc_path("");
    std::vector<std::unique_ptr<Client>> readers;
    for (std::size_t i = 0; i < std::size(kRates); ++i) {
        readers.push_back(std::make_unique<Client>(path));
        readers.back()->send(Data(data::Options{}));
    }
    Client never(path);
    never.send(Data(data::Options{}));
    const auto started = Clock::now();

    std::atomic<bool> pace_over{false};
    std::atomic<int> whole{0};
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < std::size(kRates); ++i) {
        threads.emplace_back([&, i] {
            if (read_slowly(*readers[i], kRates[i], pace_over)) ++whole;
            ++done;
        });
    }
    ASSERT_TRUE(pump_until([&] { return ended_ == 1; }, kSlowReadingTime + kWait)) << "the silent peer was kept";
    EXPECT_GE(Clock::now() - started, kSlowReaderStallLimit - 100ms);
    pump_until([&] { return Clock::now() - started >= kSlowReadingTime; }, kSlowReadingTime + kWait);
    EXPECT_EQ(ended_, 1) << "a slow reader was cut off";
    EXPECT_EQ(records_with(capture.sink(), kOptionsSendRecord), 1u);
    pace_over = true;
    const bool all_done = pump_until([&] { return done == static_cast<int>(std::size(kRates)); });
    for (std::thread& thread : threads) thread.join();
    ASSERT_TRUE(all_done);
    EXPECT_EQ(whole, static_cast<int>(std::size(kRates)));
    for (auto& reader : readers) {
        const std::optional<Data> answer = reader->take_frame();
        ASSERT_TRUE(answer && std::holds_alternative<data::Options>(*answer));
        const auto& options = std::get<data::Options>(*answer).value;
        ASSERT_TRUE(options.has_value());
        EXPECT_EQ(options->at("large").size(), kLargeOptionBytes);
    }
    EXPECT_TRUE(never.drain_to_end());
    EXPECT_EQ(ended_, 1);
}

}  // namespace
}  // namespace tarnwick::ipc
