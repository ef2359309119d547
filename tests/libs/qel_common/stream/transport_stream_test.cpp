// Transport stream over both variants on loopback: the wire form of sent messages (empty oneof
// included), received frames and time-outs that give none, and the address each variant holds.
#include "stream/transport_stream.hpp"

#include <future>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "support/result_matchers.hpp"
#include "support/config_home.hpp"
#include "support/run.hpp"
#include "support/ws_test_server.hpp"

namespace qel::stream {
namespace {

namespace asio = boost::asio;

using test::run;

// Each call builds an equal message, so the bytes a test encodes for comparison match those of the
// separate copy it sends through the stream.
rendezvous::RendezvousMessage sample_message() {
    rendezvous::RendezvousMessage m;
    rendezvous::Member6 member;
    member.f1 = "peer";
    member.f2 = 7;
    m.member.set(std::move(member));
    return m;
}

class Transport : public test::ConfigHome {};

// The empty message goes first, so a variant that dropped it would shift the sample into `first`.
// The handler's third read, for which the client sends nothing, keeps the peer from returning
// straight after the answer.
TEST_F(Transport, WebSocketVariantSendsOneBinaryMessagePerRendezvousMessage) {
    std::promise<std::pair<std::string, std::string>> got;
    test::WsTestServer server([&](test::WsPeer& peer) {
        std::string first = peer.read();
        std::string second = peer.read();
        got.set_value({first, second});
        peer.send("answer", true);
        peer.read();
    });
    const auto encoded = sample_message().write_to_bytes();
    ASSERT_OK(encoded);
    const std::string url = "ws://127.0.0.1:" + std::to_string(server.port());
    run([&]() -> asio::awaitable<void> {
        auto ws = co_await websocket::connect_websocket(url, 5000);
        // The ASSERT macros use a plain `return`, which a coroutine does not allow, so failures in
        // here are an EXPECT followed by co_return.
        EXPECT_OK(ws);
        if (!ws.ok()) co_return;
        TransportStream stream(std::move(*ws));
        EXPECT_TRUE(stream.is_websocket());
        EXPECT_EQ(stream.local_addr().port(), server.port());  // the server's address
        // The server sends nothing before it has read two messages, so these 30 ms must run out. A
        // time-out is a success holding no frame, and the stream has to stay usable for the sends
        // that follow.
        auto nothing = co_await stream.next_timeout(30);
        EXPECT_TRUE(nothing.ok() && !nothing->has_value());
        auto empty_sent = co_await stream.send_message(rendezvous::RendezvousMessage{});
        EXPECT_OK(empty_sent);
        auto sent = co_await stream.send_message(sample_message());
        EXPECT_OK(sent);
        auto answer = co_await stream.next_timeout(5000);
        EXPECT_TRUE(answer.ok() && answer->has_value() && (**answer).to_string() == "answer");
    }());
    auto [first, second] = got.get_future().get();
    EXPECT_EQ(first, "");
    EXPECT_EQ(second, std::string(encoded->begin(), encoded->end()));
}

TEST_F(Transport, TcpVariantWritesTheLengthPrefixThenTheEncoding) {
    std::promise<std::string> got;
    test::WsTestServer server(test::RawScript([&](asio::ip::tcp::socket& s) {
        const auto encoded = sample_message().write_to_bytes();
        // Room for both frames: one header byte for the empty message, then one header byte and
        // the body of the sample. Reading exactly this many bytes returns only once both have
        // arrived.
        std::string wire(1 + 1 + encoded->size(), '\0');
        asio::read(s, asio::buffer(wire));
        got.set_value(wire);
        // The header byte is the body length shifted left by two: 2 << 2 = 8. The hex escape ends
        // at 'h' because that is no hex digit.
        const std::string reply = "\x08hi";  // one frame of 2 bytes
        asio::write(s, asio::buffer(reply));
        char buf[16];
        // Reading until an error keeps the socket open while the client takes the reply. With an
        // error_code, the client's close ends the loop instead of throwing.
        boost::system::error_code ec;
        while (!ec) s.read_some(asio::buffer(buf), ec);
    }));
    const auto encoded = sample_message().write_to_bytes();
    ASSERT_OK(encoded);
    run([&]() -> asio::awaitable<void> {
        auto tcp = co_await tcp::FramedTcpStream::connect("127.0.0.1:" + std::to_string(server.port()),
                                                          std::nullopt, 5000);
        EXPECT_OK(tcp);
        if (!tcp.ok()) co_return;
        TransportStream stream(std::move(*tcp));
        EXPECT_FALSE(stream.is_websocket());
        EXPECT_NE(stream.local_addr().port(), server.port());  // the local end
        EXPECT_TRUE(stream.local_addr().address().is_loopback());
        // Even a zero time-out is a success without a frame, not an error; the server is still
        // waiting for the frames sent below.
        auto nothing = co_await stream.next_timeout(0);
        EXPECT_TRUE(nothing.ok() && !nothing->has_value());
        auto empty_sent = co_await stream.send_message(rendezvous::RendezvousMessage{});
        EXPECT_OK(empty_sent);
        auto sent = co_await stream.send_message(sample_message());
        EXPECT_OK(sent);
        auto reply = co_await stream.next_timeout(5000);
        EXPECT_TRUE(reply.ok() && reply->has_value() && (**reply).to_string() == "hi");
    }());
    const std::string wire = got.get_future().get();
    EXPECT_EQ(wire[0], '\0');  // the empty oneof: a frame of no bytes
    // The cast keeps a header of 128 or more, meaning a body of 32 bytes and up, from comparing as
    // a negative char. One header byte is enough only while the shifted length fits in it, so the
    // sample must stay below 64 bytes.
    EXPECT_EQ(static_cast<unsigned char>(wire[1]), encoded->size() << 2);
    EXPECT_EQ(wire.substr(2), std::string(encoded->begin(), encoded->end()));
}

}  // namespace
}  // namespace qel::stream
