// The byte stream a WebSocket connection runs on: plain TCP, or one of the TLS byte streams of
// tls/, behind one type that the WebSocket client can use as its next layer.
// Includes Asio and Beast: only the WebSocket stream's own sources include this header.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associator.hpp>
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

// A completion handler that counts the bytes its reads deliver and passes the executor and the
// cancellation slot of the handler it wraps through. Its allocator stays the default one: the
// wrapped handler's allocator lives inside that handler, and the memory of an operation that
// holds this one is given back after the handler is destroyed (so it must not come from there).
struct CountingHandler {
    IoHandler inner;
    std::uint64_t* counter;
    void operator()(ErrorCode ec, std::size_t n) {
        *counter += n;
        std::move(inner)(ec, n);
    }
};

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
                backend_->read_some(b, CountingHandler{IoHandler(std::move(handler)), &bytes_read_});
            },
            token, first_buffer<boost::asio::mutable_buffer>(buffers));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
            [this](auto handler, boost::asio::const_buffer b) { backend_->write_some(b, std::move(handler)); },
            token, first_buffer<boost::asio::const_buffer>(buffers));
    }

    // Bytes delivered by reads so far: a change shows that the connection made progress.
    std::uint64_t bytes_read() const { return bytes_read_; }
    // Bytes a read can take without waiting: those on the socket and those the TLS layer holds.
    std::size_t input_waiting() {
        ErrorCode ec;
        const std::size_t on_socket = backend_->socket().available(ec);
        return (ec ? 0 : on_socket) + backend_->buffered();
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
    std::uint64_t bytes_read_ = 0;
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

// The counting handler's associations are those of the handler it wraps, but for its allocator.
template <template <class, class> class Associator, class DefaultCandidate>
struct boost::asio::associator<Associator, qel::websocket::detail::CountingHandler, DefaultCandidate>
    : Associator<qel::websocket::detail::IoHandler, DefaultCandidate> {
    static auto get(const qel::websocket::detail::CountingHandler& h) noexcept {
        return Associator<qel::websocket::detail::IoHandler, DefaultCandidate>::get(h.inner);
    }
    static auto get(const qel::websocket::detail::CountingHandler& h, const DefaultCandidate& c) noexcept {
        return Associator<qel::websocket::detail::IoHandler, DefaultCandidate>::get(h.inner, c);
    }
};
template <class DefaultCandidate>
struct boost::asio::associator<boost::asio::associated_allocator, qel::websocket::detail::CountingHandler,
                               DefaultCandidate> {
    using type = DefaultCandidate;
    static type get(const qel::websocket::detail::CountingHandler&) noexcept { return type(); }
    static type get(const qel::websocket::detail::CountingHandler&, const DefaultCandidate& c) noexcept { return c; }
};
