// The stall limit of sends on accepted connections, through the real server, connection loop
// and handler: a peer that asks for a large answer and never reads is cut off once its socket
// has taken nothing for the limit, with the handler's usual failed-send record, while other
// peers are served.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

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
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void send(const Data& message) {
        const std::string body = write_data_json(message);
        const auto header = qel::bytes_codec::frame_header(body.size());
        ASSERT_OK(header);
        const std::string bytes = std::string(reinterpret_cast<const char*>(header->bytes.data()), header->size) + body;
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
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
            [task, this]() -> asio::awaitable<void> { failed_ = co_await serve_ipc("", task, kStallLimit); },
            asio::detached);
        const std::string pid_file = qel::config::ipc_path("") + ".pid";
        ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(pid_file); })) << "the server did not start";
    }
    void TearDown() override {
        io_.reset();
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::path(qel::config::ipc_path("")).parent_path(), ec);
    }

    bool pump_until(const std::function<bool()>& done) {
        const auto deadline = Clock::now() + kWait;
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

}  // namespace
}  // namespace tarnwick::ipc
