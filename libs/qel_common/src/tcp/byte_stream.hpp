// The connected byte stream a framed TCP stream runs on, behind a table of operations: a plain
// TCP connection, or a tunnel a proxy handshake opened on top of one. Includes Asio: only
// transport code should include this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "lib/result.hpp"

namespace qel::tcp {

class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Reads at least one byte into `buffer`, or returns 0 at the end of input. Cancellable:
    // a cancelled read has consumed nothing.
    virtual boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) = 0;
    // Writes some of `bytes` (0 only when the stream takes no more).
    virtual boost::asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> bytes) = 0;
    // Pushes out whatever the stream itself buffers.
    virtual boost::asio::awaitable<Result<void>> flush() = 0;
    // Ends the sending direction.
    virtual boost::asio::awaitable<Result<void>> shutdown() = 0;
};

// A plain TCP connection as a byte stream; the socket closes when the stream is released.
std::unique_ptr<ByteStream> make_tcp_byte_stream(boost::asio::ip::tcp::socket socket);

// "<description> (os error <number>)" for operating-system errors, the error's message otherwise.
Error error_from(const boost::system::error_code& ec);

}  // namespace qel::tcp
