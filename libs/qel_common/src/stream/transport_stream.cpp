// Dispatch of the transport stream's operations to the stream it holds.
#include "stream/transport_stream.hpp"

namespace qel::stream {

// Passes each operation to the framed stream the variant holds, testing for the WebSocket first
// and taking TCP as the only other case.
boost::asio::awaitable<Result<void>> TransportStream::send_message(const rendezvous::RendezvousMessage& message) {
    auto bytes = message.write_to_bytes();
    // Encoding comes before the stream is touched, so a message that cannot be encoded sends
    // nothing.
    if (!bytes) co_return bytes.error();
    if (auto* ws = websocket()) co_return co_await ws->send_bytes(std::move(*bytes));
    co_return co_await tcp()->send_bytes(std::move(*bytes));
}

boost::asio::awaitable<Result<TransportStream::Frame>> TransportStream::next_timeout(std::uint64_t timeout_ms) {
    if (auto* ws = websocket()) co_return co_await ws->next_timeout(timeout_ms);
    co_return co_await tcp()->next_timeout(timeout_ms);
}

const TransportStream::Endpoint& TransportStream::local_addr() const {
    if (const auto* ws = std::get_if<websocket::FramedWebSocketStream>(&stream_)) return ws->addr();
    return std::get<tcp::FramedTcpStream>(stream_).local_addr();
}

}  // namespace qel::stream
