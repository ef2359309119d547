// The server connection handed to the probes: a framed WebSocket stream or a framed TCP stream,
// with the operations passed on to whichever it holds. Includes Asio: transport code only.
#pragma once

#include <cstdint>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "rendezvous/messages.hpp"
#include "tcp/framed_tcp_stream.hpp"
#include "websocket/framed_websocket_stream.hpp"

namespace qel::stream {

class TransportStream {
public:
    using Frame = std::optional<bytes_codec::Bytes>;
    using Endpoint = tcp::Endpoint;

    explicit TransportStream(websocket::FramedWebSocketStream ws) : stream_(std::move(ws)) {}
    explicit TransportStream(tcp::FramedTcpStream tcp) : stream_(std::move(tcp)) {}

    bool is_websocket() const { return std::holds_alternative<websocket::FramedWebSocketStream>(stream_); }

    // Encodes `message` and sends it as one frame; the encoder's or the held stream's error.
    boost::asio::awaitable<Result<void>> send_message(const rendezvous::RendezvousMessage& message);
    // The held stream's next frame within `timeout_ms`; none at its end or when the time passes.
    boost::asio::awaitable<Result<Frame>> next_timeout(std::uint64_t timeout_ms);
    // The held stream's address: the local one for TCP, the server's for a WebSocket.
    const Endpoint& local_addr() const;

    websocket::FramedWebSocketStream* websocket() { return std::get_if<websocket::FramedWebSocketStream>(&stream_); }
    tcp::FramedTcpStream* tcp() { return std::get_if<tcp::FramedTcpStream>(&stream_); }

private:
    std::variant<websocket::FramedWebSocketStream, tcp::FramedTcpStream> stream_;
};

}  // namespace qel::stream
