// Framed TCP stream over loopback: wire form, end of input inside and after frames, receive
// deadlines that keep partial bytes, connect failures and local addresses, encrypted frames.
#include "tcp/framed_tcp_stream.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "support/result_matchers.hpp"
#include "support/run.hpp"

namespace qel::tcp {
namespace {

namespace asio = boost::asio;
using ::qel::test::IsError;
using ::qel::test::IsErrorWith;

std::vector<std::uint8_t> vec(std::string_view s) { return {s.begin(), s.end()}; }

FrameKey test_key() {
    FrameKey key{};
    key.fill(0x5C);
    return key;
}

// A listening loopback socket and, once accepted, the raw peer end of the connection.
class FramedTcp : public ::testing::Test {
protected:
    void SetUp() override {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener_, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(listener_, 8), 0);
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    void TearDown() override {
        if (peer_ >= 0) ::close(peer_);
        ::close(listener_);
    }

    template <class T>
    T run(asio::awaitable<T> work) {
        return test::run(io_, std::move(work));
    }

    std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

    FramedTcpStream connect_client() {
        auto stream = run(FramedTcpStream::connect(target(), std::nullopt, 2000));
        EXPECT_OK(stream);
        peer_ = ::accept(listener_, nullptr, nullptr);
        EXPECT_GE(peer_, 0);
        return std::move(stream).value();
    }

    void peer_send(std::string_view bytes) {
        ASSERT_EQ(::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    void peer_send(const std::vector<std::uint8_t>& bytes) {
        peer_send(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    void peer_close_sending() { ::shutdown(peer_, SHUT_WR); }
    std::string peer_read(std::size_t n) {
        std::string out(n, '\0');
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = ::recv(peer_, out.data() + got, n - got, 0);
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        out.resize(got);
        return out;
    }

    std::string next_text(FramedTcpStream& s) {
        auto frame = run(s.next());
        if (!frame.ok()) return "error: " + frame.error().text;
        if (!frame->has_value()) return "end";
        return "frame: " + (*frame)->to_string();
    }
    std::string next_timeout_text(FramedTcpStream& s, std::uint64_t ms) {
        auto frame = run(s.next_timeout(ms));
        if (!frame.ok()) return "error: " + frame.error().text;
        if (!frame->has_value()) return "end";
        return "frame: " + (*frame)->to_string();
    }

    asio::io_context io_;
    int listener_ = -1;
    int peer_ = -1;
    std::uint16_t port_ = 0;
};

TEST_F(FramedTcp, FramesOnTheWireAndTheEndAfterACompleteFrame) {
    auto stream = connect_client();
    ASSERT_OK(run(stream.send_bytes(vec("hello"))));
    ASSERT_OK(run(stream.send_raw(bytes_codec::Bytes(std::string_view("")))));
    EXPECT_EQ(peer_read(7), std::string("\x14hello\x00", 7));

    // Two frames, the second empty, then end of input right after them.
    peer_send(std::string("\x0C" "abc" "\x00", 5));
    peer_close_sending();
    EXPECT_EQ(next_text(stream), "frame: abc");
    EXPECT_EQ(next_text(stream), "frame: ");
    EXPECT_EQ(next_text(stream), "end");
    EXPECT_EQ(next_text(stream), "end");
}

TEST_F(FramedTcp, EndOfInputInsideAFrameFailsOnceThenEnds) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"inside the body", std::string("\x14he", 3)},
        {"inside a two-byte header", std::string("\x01", 1)},
        // The header was consumed whole: the buffer is empty, but a frame was announced.
        {"after a whole header, before the body", std::string("\x14", 1)},
        {"after a whole two-byte header, before the body", std::string("\x91\x01", 2)},
        {"after a whole frame and a whole header", std::string("\x04x\x14", 3)},
    };
    for (const Case& c : cases) {
        auto stream = connect_client();
        peer_send(c.bytes);
        peer_close_sending();
        if (c.bytes.starts_with("\x04x")) {
            EXPECT_EQ(next_text(stream), "frame: x") << c.name;
        }
        EXPECT_EQ(next_text(stream), "error: bytes remaining on stream") << c.name;
        EXPECT_EQ(next_text(stream), "end") << c.name;
        ::close(peer_);
        peer_ = -1;
    }
}

TEST_F(FramedTcp, ReceiveDeadlineGivesTheEndAndKeepsPartialBytes) {
    auto stream = connect_client();
    EXPECT_EQ(next_timeout_text(stream, 30), "end");

    // Half a frame before the deadline: nothing yet, but its bytes are kept.
    peer_send(std::string("\x14" "wo", 3));
    EXPECT_EQ(next_timeout_text(stream, 50), "end");
    peer_send(std::string("rld" "\x08" "ok", 6));
    EXPECT_EQ(next_timeout_text(stream, 2000), "frame: world");
    // The second frame came with the same read: returned even with a deadline of 0.
    EXPECT_EQ(next_timeout_text(stream, 0), "frame: ok");
}

// The frames of `bodies` as the codec writes them, one after the other.
std::string wire_of(const std::vector<std::string>& bodies) {
    bytes_codec::FrameCodec codec;
    bytes_codec::ByteBuffer out(64);
    for (const auto& body : bodies) {
        EXPECT_OK(codec.encode(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), out));
    }
    const auto readable = out.readable();
    return std::string(reinterpret_cast<const char*>(readable.data()), readable.size());
}

TEST_F(FramedTcp, FramesSplitAtEveryByteArriveWhole) {
    // Headers of one, two and three bytes, an empty body among them.
    const std::vector<std::string> bodies = {"", "abc", std::string(70, 'm'), "z", std::string(0x4001, 'L'), "end"};
    const std::string wire = wire_of(bodies);
    std::vector<std::size_t> splits;
    for (std::size_t k = 1; k < 90 && k < wire.size(); ++k) splits.push_back(k);     // every byte of the small frames
    for (std::size_t k = wire.size() - 12; k < wire.size(); ++k) splits.push_back(k);  // and of the last ones
    auto stream = connect_client();
    for (const std::size_t k : splits) {
        SCOPED_TRACE("split after byte " + std::to_string(k));
        std::vector<std::string> got;
        peer_send(std::string_view(wire).substr(0, k));
        for (;;) {  // what the first part holds, then the end once it is read
            const std::string t = next_timeout_text(stream, 5);
            if (t == "end") break;
            got.push_back(t);
        }
        peer_send(std::string_view(wire).substr(k));
        while (got.size() < bodies.size()) {
            got.push_back(next_text(stream));
            if (!got.back().starts_with("frame: ")) break;
        }
        ASSERT_EQ(got.size(), bodies.size());
        for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(got[i], "frame: " + bodies[i]);
    }
}

TEST_F(FramedTcp, SendTimeoutGivesTheDeadlineAndKeepsWholeFramesQueued) {
    auto stream = connect_client();
    EXPECT_EQ(stream.send_timeout(), 0u);
    stream.set_send_timeout(200);
    // The peer does not read: sends fill both socket buffers until one passes its deadline.
    Result<void> sent = ok();
    int frames = 0;
    const auto start = std::chrono::steady_clock::now();
    while (sent.ok() && frames < 1000) {
        sent = run(stream.send_bytes(std::vector<std::uint8_t>(256 * 1024, static_cast<std::uint8_t>('a' + frames % 26))));
        if (sent.ok()) ++frames;
    }
    ASSERT_THAT(sent, IsErrorWith("deadline has elapsed"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_GT(stream.pending_write_bytes(), 0u);  // the abandoned frame's unwritten tail

    // Once the peer drains, the tail goes out ahead of the next frame: the wire holds whole
    // frames, the abandoned one among them.
    std::string received;
    std::thread reader([&] {
        char buf[65536];
        for (;;) {
            const ssize_t n = ::recv(peer_, buf, sizeof buf, 0);
            if (n <= 0) return;
            received.append(buf, static_cast<std::size_t>(n));
        }
    });
    stream.set_send_timeout(5000);
    EXPECT_OK(run(stream.send_bytes(vec("last"))));
    EXPECT_EQ(stream.pending_write_bytes(), 0u);
    {
        auto gone = std::move(stream);
    }  // closes the connection: the reader sees the end
    reader.join();
    bytes_codec::FrameCodec codec;
    bytes_codec::ByteBuffer buffer(received.size());
    std::memcpy(buffer.spare().data(), received.data(), received.size());
    buffer.commit(received.size());
    std::vector<std::size_t> sizes;
    std::string last;
    for (;;) {
        auto frame = codec.decode(buffer);
        ASSERT_OK(frame);
        if (!frame->has_value()) break;
        sizes.push_back((**frame).size());
        last = (**frame).to_string();
    }
    EXPECT_TRUE(buffer.empty()) << "a partial frame on the wire";
    ASSERT_EQ(sizes.size(), static_cast<std::size_t>(frames) + 2);  // the sent ones, the abandoned one, "last"
    EXPECT_EQ(last, "last");
}

TEST_F(FramedTcp, LargeFrameWaitingOnTheSocketIsReturnedWithAZeroTimeLimit) {
    auto stream = connect_client();
    const std::string body(100 * 1024, 'w');
    peer_send(wire_of({body, "after"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(next_timeout_text(stream, 0), "frame: " + body);
    EXPECT_EQ(next_timeout_text(stream, 0), "frame: after");
    EXPECT_EQ(next_timeout_text(stream, 0), "end");
}

TEST_F(FramedTcp, DroppingTheStreamClosesTheConnection) {
    {
        auto stream = connect_client();
    }
    char byte = 0;
    EXPECT_EQ(::recv(peer_, &byte, 1, 0), 0);
}

TEST_F(FramedTcp, ConnectFailures) {
    // A port nobody listens on: the listener is closed and its port stays free meanwhile.
    const std::uint16_t closed_port = port_;
    ::close(listener_);
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const std::string text = "127.0.0.1:" + std::to_string(closed_port);

    auto refused = run(FramedTcpStream::connect(text, std::nullopt, 1000));
    ASSERT_THAT(refused, IsError());
    EXPECT_EQ(refused.error().text, "Failed to connect to " + text);

    const Endpoint v6(asio::ip::make_address("::1"), closed_port);
    auto refused6 = run(FramedTcpStream::connect(v6, std::nullopt, 1000));
    ASSERT_THAT(refused6, IsError());
    EXPECT_EQ(refused6.error().text, "Failed to connect to [::1]:" + std::to_string(closed_port));

    // A local address of the other family cannot reach the target: the attempt fails quietly.
    const Endpoint local6(asio::ip::make_address("::1"), 0);
    auto mismatched = run(FramedTcpStream::connect(target(), local6, 1000));
    ASSERT_THAT(mismatched, IsError());

    // Unresolvable names give the resolver's error, not the connect text.
    auto unresolved = run(FramedTcpStream::connect("no-such-host.invalid:21116", std::nullopt, 1000));
    ASSERT_THAT(unresolved, IsError());
    EXPECT_FALSE(unresolved.error().text.starts_with("Failed to connect to")) << unresolved.error().text;

    auto no_port = run(FramedTcpStream::connect("hostonly", std::nullopt, 1000));
    ASSERT_THAT(no_port, IsErrorWith("invalid socket address"));
}

TEST_F(FramedTcp, LocalAddressFollowsTheTargetFamilyOrTheGivenAddress) {
    auto stream = connect_client();
    EXPECT_TRUE(stream.local_addr().address().is_v4());
    EXPECT_NE(stream.local_addr().port(), 0);

    // A second connection from the first one's local address and port to another server port.
    int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in b{};
    b.sin_family = AF_INET;
    b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&b), sizeof b), 0);
    ASSERT_EQ(::listen(other, 4), 0);
    socklen_t blen = sizeof b;
    ::getsockname(other, reinterpret_cast<sockaddr*>(&b), &blen);
    auto second = run(FramedTcpStream::connect("127.0.0.1:" + std::to_string(ntohs(b.sin_port)),
                                               stream.local_addr(), 2000));
    ASSERT_OK(second);
    EXPECT_EQ(second->local_addr(), stream.local_addr());
    ::close(other);

    int listener6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener6, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    ASSERT_EQ(::bind(listener6, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener6, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener6, reinterpret_cast<sockaddr*>(&a), &len);
    auto v6 = run(FramedTcpStream::connect("[::1]:" + std::to_string(ntohs(a.sin6_port)), std::nullopt, 2000));
    ASSERT_OK(v6);
    EXPECT_TRUE(v6->local_addr().address().is_v6());
    ::close(listener6);
}

TEST(CreateBoundSocket, SeveralSocketsShareOneLocalPort) {
    asio::io_context io;
    auto first = create_bound_socket(io.get_executor(), Endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_OK(first);
    const Endpoint bound = first->local_endpoint();
    auto second = create_bound_socket(io.get_executor(), bound);
    ASSERT_OK(second);
    EXPECT_EQ(second->local_endpoint(), bound);

    auto bad = create_bound_socket(io.get_executor(), Endpoint(asio::ip::make_address("192.0.2.1"), 0));
    ASSERT_THAT(bad, IsError());
    EXPECT_NE(bad.error().text.find("os error"), std::string::npos) << bad.error().text;
}

TEST_F(FramedTcp, EncryptedFramesBothWaysAndAFailedFrameDoesNotStopTheStream) {
    auto client = connect_client();
    client.install_cipher(FrameCipher(test_key()));
    FrameCipher peer_cipher(test_key());
    bytes_codec::FrameCodec codec;

    // Client to peer: an encrypted body, and a 1-byte body that still counts as sent.
    ASSERT_OK(run(client.send_bytes(vec("secret"))));
    const std::string wire = peer_read(1 + 6 + kFrameTagBytes);
    ASSERT_EQ(wire.size(), 23u);
    bytes_codec::ByteBuffer buffer;
    buffer.append(wire);
    auto decoded = codec.decode(buffer);
    ASSERT_TRUE(decoded.ok() && decoded->has_value());
    bytes_codec::Bytes body = **decoded;
    ASSERT_OK(peer_cipher.decrypt(body));
    EXPECT_EQ(body.to_string(), "secret");

    // Peer to client: a damaged frame, a clear 1-byte frame, then a good one.
    FrameCipher peer_sender(test_key());
    auto damaged = peer_sender.encrypt(vec("lost"));
    damaged[3] ^= 0xFF;
    auto good = peer_sender.encrypt(vec("kept"));
    bytes_codec::ByteBuffer out;
    ASSERT_OK(codec.encode(damaged, out));
    ASSERT_OK(codec.encode(std::string_view("x"), out));
    ASSERT_OK(codec.encode(good, out));
    peer_send(std::string(out.view()));
    EXPECT_EQ(next_text(client), "error: decryption error");
    EXPECT_EQ(next_text(client), "frame: x");
    EXPECT_EQ(next_text(client), "frame: kept");
    EXPECT_EQ(client.cipher()->recv_counter(), 2u);
}

TEST(SocketAddressText, ParsesAndPrintsBothFamilies) {
    struct Case {
        const char* text;
        bool parses;
    };
    const Case cases[] = {{"127.0.0.1:80", true}, {"[::1]:80", true}, {"[::1]", false}, {"::1:80", false},
                          {"host:80", false},     {"1.2.3.4:65536", false}, {"1.2.3.4:", false},
                          {"[1.2.3.4]:80", false}};
    for (const Case& c : cases) {
        const auto parsed = parse_socket_address(c.text);
        EXPECT_EQ(parsed.has_value(), c.parses) << c.text;
        if (parsed) {
            EXPECT_EQ(endpoint_text(*parsed), c.text);
        }
    }
}

}  // namespace
}  // namespace qel::tcp
