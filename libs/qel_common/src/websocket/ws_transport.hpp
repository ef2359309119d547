// The byte stream a WebSocket connection runs on: plain TCP, or one of the TLS byte streams of
// tls/, behind one type that the WebSocket client can use as its next layer.
// Includes Asio and Beast: only the WebSocket stream's own sources include this header.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

#include "lib/result.hpp"
#include "tls/stream_backend.hpp"

namespace qel::websocket::detail {

using tls::ErrorCode;
using tls::IoHandler;
using tls::TransportBackend;

std::unique_ptr<TransportBackend> make_plain_backend(const boost::asio::any_io_executor& executor);

// The WebSocket client's next layer.
class WsTransport {
public:
    using executor_type = boost::asio::any_io_executor;

    explicit WsTransport(std::unique_ptr<TransportBackend> backend) : backend_(std::move(backend)) {}

    executor_type get_executor() { return backend_->socket().get_executor(); }
    boost::asio::ip::tcp::socket& socket() { return backend_->socket(); }
    TransportBackend& backend() { return *backend_; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
            [this](auto handler, boost::asio::mutable_buffer b) {
                // The client's handler is handed down with the default allocator: its own
                // lives inside it and must not be used once it is destroyed.
                backend_->read_some(b, tls::CountingHandler{IoHandler(std::move(handler))});
            },
            token, first_buffer<boost::asio::mutable_buffer>(buffers));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
            [this](auto handler, boost::asio::const_buffer b) { backend_->write_some(b, std::move(handler)); },
            token, first_buffer<boost::asio::const_buffer>(buffers));
    }

    // Where the input that is waiting now ends, as a position in the socket's byte stream: what
    // reads have taken from the socket, plus what the socket holds for them. Bytes the TLS layer
    // holds lie before it.
    std::uint64_t waiting_input_end() {
        ErrorCode ec;
        const std::size_t on_socket = backend_->socket().available(ec);
        return backend_->bytes_taken() + (ec ? 0 : on_socket);
    }
    // True while input that lies before `end` (a waiting_input_end()) is still on the socket,
    // held inside the TLS layer or on its way from there to the reader.
    bool holds_input_before(std::uint64_t end) const {
        return backend_->delivering() || backend_->bytes_taken() - backend_->buffered() < end;
    }

    // Closes the connection; every pending operation completes with an error.
    void close() {
        ErrorCode ignored;
        backend_->socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        backend_->socket().close(ignored);
    }

private:
    // Reads and writes may move fewer bytes than offered: the first non-empty buffer is enough.
    template <class Buffer, class Buffers>
    static Buffer first_buffer(const Buffers& buffers) {
        for (auto b : boost::beast::buffers_range_ref(buffers)) {
            if (b.size() != 0) return Buffer(b.data(), b.size());
        }
        return Buffer();
    }

    std::unique_ptr<TransportBackend> backend_;
};

// Lets the WebSocket client close the connection when its own timeouts or failures need it.
inline void beast_close_socket(WsTransport& transport) { transport.close(); }

// The WebSocket client's closing of its next layer: the connection is closed.
inline void teardown(boost::beast::role_type, WsTransport& transport, ErrorCode& ec) {
    transport.close();
    ec = {};
}

template <class Handler>
void async_teardown(boost::beast::role_type, WsTransport& transport, Handler&& handler) {
    transport.close();
    boost::asio::post(transport.get_executor(),
                      boost::beast::bind_front_handler(std::forward<Handler>(handler), ErrorCode{}));
}

}  // namespace qel::websocket::detail
