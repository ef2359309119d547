// The framed TCP stream: frame bodies with the length prefix of the frame codec over a TCP
// connection or a proxy tunnel, optionally encrypted per frame; and the bound socket that it
// and the proxy connects start from. Includes Asio: only transport code should include this.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bytes_codec/bytes.hpp"
#include "bytes_codec/frame_codec.hpp"
#include "lib/result.hpp"
#include "tcp/byte_stream.hpp"
#include "tcp/frame_cipher.hpp"

namespace qel::tcp {

using Endpoint = boost::asio::ip::tcp::endpoint;

// Starting size of the read and write buffers.
inline constexpr std::size_t kFramedBufferCapacity = 8192;
// A send first flushes what earlier sends left once this many bytes are waiting.
inline constexpr std::size_t kFlushThreshold = 8192;
// A full read buffer grows by this much before the next read.
inline constexpr std::size_t kReadGrowth = 64;

inline constexpr std::string_view kFailedToConnect = "Failed to connect to ";
inline constexpr std::string_view kWriteZero = "failed to write frame to transport";
inline constexpr std::string_view kInvalidSocketAddress = "invalid socket address";

// A non-blocking, close-on-exec TCP socket of `local`'s family with SO_REUSEPORT and
// SO_REUSEADDR on (their failures ignored), bound to `local`; or the operating system's error.
// Several sockets may thus share one local address and port.
Result<boost::asio::ip::tcp::socket> create_bound_socket(const boost::asio::any_io_executor& executor,
                                                         const Endpoint& local);

// "a.b.c.d:port" or "[v6]:port" as a socket address; none for any other text.
std::optional<Endpoint> parse_socket_address(std::string_view text);

// The usual text form of a socket address: address:port, IPv6 in square brackets.
std::string endpoint_text(const Endpoint& endpoint);

class FramedTcpStream {
public:
    // A received frame body, or none at the end of the stream.
    using Frame = std::optional<bytes_codec::Bytes>;

    // Connects to every address `target` ("host:port" or a socket address) resolves to in
    // turn, each attempt bounded by `timeout_ms`, from `local` or the unspecified address of
    // the target's family. Fails with the resolver's error when the target does not resolve,
    // and with "Failed to connect to <target>" when no attempt succeeds.
    static boost::asio::awaitable<Result<FramedTcpStream>> connect(std::string target,
                                                                   std::optional<Endpoint> local,
                                                                   std::uint64_t timeout_ms);
    static boost::asio::awaitable<Result<FramedTcpStream>> connect(Endpoint target,
                                                                   std::optional<Endpoint> local,
                                                                   std::uint64_t timeout_ms);

    // Wraps a connected byte stream (a proxy tunnel) whose TCP socket has local address `local`.
    static FramedTcpStream from_stream(std::unique_ptr<ByteStream> stream, Endpoint local);

    FramedTcpStream(FramedTcpStream&&) noexcept = default;
    FramedTcpStream& operator=(FramedTcpStream&&) noexcept = default;
    FramedTcpStream(const FramedTcpStream&) = delete;
    FramedTcpStream& operator=(const FramedTcpStream&) = delete;
    ~FramedTcpStream() = default;

    // The next frame body (decrypted when a cipher is installed), an error, or none at the end
    // of the stream. After an error the next call reports the end once; a later one reads again.
    boost::asio::awaitable<Result<Frame>> next();
    // As next, giving none when `timeout_ms` passes first. A frame already buffered is returned
    // even with 0; bytes read before the deadline stay buffered for the next call.
    boost::asio::awaitable<Result<Frame>> next_timeout(std::uint64_t timeout_ms);

    // Sends `body` as one frame, encrypted when a cipher is installed.
    boost::asio::awaitable<Result<void>> send_bytes(std::vector<std::uint8_t> body);
    // Sends `body` as one frame without encryption.
    boost::asio::awaitable<Result<void>> send_raw(bytes_codec::Bytes body);

    // Local address of the underlying TCP socket.
    const Endpoint& local_addr() const { return addr_; }

    // The service never encrypts its frames; peers of a key exchange install a cipher here.
    void install_cipher(FrameCipher cipher) { encrypt_.emplace(std::move(cipher)); }
    const std::optional<FrameCipher>& cipher() const { return encrypt_; }

    // Bounds each send by `ms` milliseconds (0: no bound). The service keeps the unbounded
    // default; peers that need a bound and the stream's tests set one here.
    void set_send_timeout(std::uint64_t ms) { send_timeout_ms_ = ms; }
    std::uint64_t send_timeout() const { return send_timeout_ms_; }

    // Bytes an abandoned or failed send left behind; they go out ahead of the next frame.
    std::size_t pending_write_bytes() const { return write_buffer_.size(); }

private:
    using Deadline = std::chrono::steady_clock::time_point;

    FramedTcpStream(std::unique_ptr<ByteStream> stream, Endpoint local);

    boost::asio::awaitable<Result<Frame>> receive(std::optional<Deadline> deadline);
    boost::asio::awaitable<Result<std::size_t>> read_into_buffer();
    boost::asio::awaitable<Result<void>> send_frame(std::span<const std::uint8_t> body);
    boost::asio::awaitable<Result<void>> write_frame(std::span<const std::uint8_t> body);
    boost::asio::awaitable<Result<void>> flush();

    std::unique_ptr<ByteStream> stream_;
    bytes_codec::FrameCodec codec_;
    bytes_codec::ByteBuffer read_buffer_{kFramedBufferCapacity};
    bool end_of_input_ = false;
    bool readable_ = false;
    bool failed_ = false;
    bytes_codec::ByteBuffer write_buffer_{kFramedBufferCapacity};
    Endpoint addr_;
    std::optional<FrameCipher> encrypt_;
    std::uint64_t send_timeout_ms_ = 0;  // 0: no bound; the service never sets one
};

}  // namespace qel::tcp
