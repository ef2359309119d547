// The byte stream of one outbound TLS connection attempt over TCP: the linked TLS library's
// stream or the system TLS client, behind one interface that the WebSocket transport and the
// HTTPS proxy both drive. Includes Asio: only transport sources include this header.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "lib/result.hpp"
#include "tls/client_config.hpp"

namespace qel::tls {

using ErrorCode = boost::system::error_code;
using IoHandler = boost::asio::any_completion_handler<void(ErrorCode, std::size_t)>;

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
    // Bytes read from the socket that the TLS layer holds for later reads (0 for plain TCP).
    virtual std::size_t buffered() const = 0;
};

std::unique_ptr<TransportBackend> make_library_tls_backend(const boost::asio::any_io_executor& executor,
                                                           const LibraryTlsConfig& config);
// The system TLS client for server name `host`; `accept_invalid_certs` switches its certificate
// checks off. Fails with the client's error when its connector cannot be created.
Result<std::unique_ptr<TransportBackend>> make_system_tls_backend(const boost::asio::any_io_executor& executor,
                                                                  const std::string& host,
                                                                  bool accept_invalid_certs);

}  // namespace qel::tls
