// The byte stream of one outbound TLS connection attempt over TCP: the linked TLS library's
// stream or the system TLS client, behind one interface that the WebSocket transport and the
// HTTPS proxy both drive. Includes Asio: only transport sources include this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "lib/result.hpp"
#include "tls/client_config.hpp"

namespace qel::tls {

using ErrorCode = boost::system::error_code;
using IoHandler = boost::asio::any_completion_handler<void(ErrorCode, std::size_t)>;

// A completion handler that counts the bytes its reads deliver and passes the executor and the
// cancellation slot of the handler it wraps through. Its allocator stays the default one: the
// wrapped handler's allocator lives inside that handler, and the memory of an operation that
// holds this one is given back after the handler is destroyed (so it must not come from there).
// Without a counter it only sets the allocator back to the default one. When `clears` is set,
// the flag it points to is cleared as the handler runs.
struct CountingHandler {
    IoHandler inner;
    std::uint64_t* counter = nullptr;
    bool* clears = nullptr;
    void operator()(ErrorCode ec, std::size_t n) {
        if (counter) *counter += n;
        if (clears) *clears = false;
        std::move(inner)(ec, n);
    }
};

// The byte stream of one connection attempt. It is made, with its TLS connector, before the TCP
// connection exists; the attempt then opens and connects socket() and runs handshake().
class TransportBackend {
public:
    virtual ~TransportBackend() = default;
    virtual boost::asio::ip::tcp::socket& socket() = 0;
    // The TLS handshake with `host` as server name (nothing for plain TCP); the error's text.
    virtual boost::asio::awaitable<Result<void>> handshake(const std::string& host) = 0;
    virtual void read_some(boost::asio::mutable_buffer buffer, IoHandler handler) = 0;
    virtual void write_some(boost::asio::const_buffer buffer, IoHandler handler) = 0;
    // Bytes taken from the socket so far by reads that have completed.
    virtual std::uint64_t bytes_taken() const = 0;
    // What the layer holds of the input it took, for reads to come: bytes taken from the socket
    // and not decoded yet, and decoded bytes not read yet, one each (0 for plain TCP). So
    // bytes_taken() less this is how far into the socket's byte stream the input has been passed
    // up (a decoded record's framing makes it slightly further).
    virtual std::size_t buffered() const = 0;
    // True while a read has its result and hands it to its reader only after a pass through
    // the runtime: its bytes have left the layer but have not reached the reader yet.
    virtual bool delivering() const = 0;
};

std::unique_ptr<TransportBackend> make_library_tls_backend(const boost::asio::any_io_executor& executor,
                                                           const LibraryTlsConfig& config);
// The system TLS client for server name `host`; `accept_invalid_certs` switches its certificate
// checks off. Fails with the client's error when its connector cannot be created.
Result<std::unique_ptr<TransportBackend>> make_system_tls_backend(const boost::asio::any_io_executor& executor,
                                                                  const std::string& host,
                                                                  bool accept_invalid_certs);

}  // namespace qel::tls

// The counting handler's associations are those of the handler it wraps, but for its allocator.
template <template <class, class> class Associator, class DefaultCandidate>
struct boost::asio::associator<Associator, qel::tls::CountingHandler, DefaultCandidate>
    : Associator<qel::tls::IoHandler, DefaultCandidate> {
    static auto get(const qel::tls::CountingHandler& h) noexcept {
        return Associator<qel::tls::IoHandler, DefaultCandidate>::get(h.inner);
    }
    static auto get(const qel::tls::CountingHandler& h, const DefaultCandidate& c) noexcept {
        return Associator<qel::tls::IoHandler, DefaultCandidate>::get(h.inner, c);
    }
};
template <class DefaultCandidate>
struct boost::asio::associator<boost::asio::associated_allocator, qel::tls::CountingHandler, DefaultCandidate> {
    using type = DefaultCandidate;
    static type get(const qel::tls::CountingHandler&) noexcept { return type(); }
    static type get(const qel::tls::CountingHandler&, const DefaultCandidate& c) noexcept { return c; }
};
