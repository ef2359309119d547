// The plain TCP byte stream under a WebSocket connection; the TLS ones are in tls/.
#include "websocket/ws_transport.hpp"

namespace qel::websocket::detail {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

class PlainBackend final : public TransportBackend {
public:
    explicit PlainBackend(const asio::any_io_executor& executor) : socket_(executor) {}
    tcp::socket& socket() override { return socket_; }
    asio::awaitable<Result<void>> handshake(const std::string&) override { co_return ok(); }
    void read_some(asio::mutable_buffer b, IoHandler h) override {
        socket_.async_read_some(b, tls::CountingHandler{std::move(h), &taken_});
    }
    void write_some(asio::const_buffer b, IoHandler h) override { socket_.async_write_some(b, std::move(h)); }
    std::uint64_t bytes_taken() const override { return taken_; }
    std::size_t buffered() const override { return 0; }
    bool delivering() const override { return false; }  // counted as the reader gets them

private:
    tcp::socket socket_;
    std::uint64_t taken_ = 0;
};

}  // namespace

std::unique_ptr<TransportBackend> make_plain_backend(const asio::any_io_executor& executor) {
    return std::make_unique<PlainBackend>(executor);
}

}  // namespace qel::websocket::detail
