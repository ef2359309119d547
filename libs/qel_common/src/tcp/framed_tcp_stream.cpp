// Framed TCP stream: connect address by address under a deadline, the read state machine over
// the frame codec, and sends that keep whole frames in the write buffer.
#include "tcp/framed_tcp_stream.hpp"

#include <cerrno>
#include <charconv>
#include <utility>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "lib/async.hpp"
#include "standin/descriptors.hpp"

namespace qel::tcp {

namespace asio = boost::asio;
using qel::async::kAwait;
using qel::async::deadline_after;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

namespace {

// Connects TCP sockets and exchanges framed messages over a byte stream, encrypting bodies when a
// cipher is set. connect turns its target into a list of addresses, which connect_addresses tries
// in order until one accepts. receive alternates between decoding frames from read_buffer_ and
// refilling it, with readable_, end_of_input_ and failed_ carrying the state from call to call.
// Sends encode into write_buffer_ and flush it. Both buffers outlive a call, so a frame cut short
// by a deadline can be completed by a later one.
Error os_error(int code) { return error_from(boost::system::error_code(code, boost::system::system_category())); }

// Port 0 lets the system pick the port; the family has to be the target's for the connect to work.
Endpoint unspecified_for(const Endpoint& target) {
    return target.address().is_v6() ? Endpoint(asio::ip::address_v6::any(), 0)
                                    : Endpoint(asio::ip::address_v4::any(), 0);
}

// One connect attempt from `local` to `target`, bounded by `deadline`.
asio::awaitable<std::optional<tcp::socket>> try_connect(const Endpoint& target, const Endpoint& local,
                                                       Clock::time_point deadline) {
    auto executor = co_await asio::this_coro::executor;
    auto socket = create_bound_socket(executor, local);
    if (!socket) co_return std::nullopt;
    asio::steady_timer timer(executor, deadline);
    auto outcome = co_await (socket->async_connect(target, kAwait) || timer.async_wait(kAwait));
    // Index 1 means the timer finished first. A refused connect also wins the race, at index 0,
    // because kAwait returns error codes, so the code must be checked too.
    if (outcome.index() != 0 || std::get<0>(std::get<0>(outcome))) co_return std::nullopt;
    co_return std::move(*socket);
}

asio::awaitable<Result<FramedTcpStream>> connect_addresses(std::vector<Endpoint> addresses,
                                                           std::optional<Endpoint> local,
                                                           std::uint64_t timeout_ms, std::string target_text) {
    for (const Endpoint& address : addresses) {
        // The deadline starts afresh for each address: three silent addresses at 3000 ms can take
        // about 9000 ms in all.
        auto socket = co_await try_connect(address, local ? *local : unspecified_for(address),
                                           deadline_after(timeout_ms));
        if (!socket) continue;
        boost::system::error_code ec;
        socket->set_option(tcp::no_delay(true), ec);  // a failure is ignored
        // The call sets ec anew, so an ignored no_delay failure does not reach the check below.
        const Endpoint local_address = socket->local_endpoint(ec);
        if (ec) co_return error_from(ec);  // the socket closes with it
        co_return FramedTcpStream::from_stream(make_tcp_byte_stream(std::move(*socket)), local_address);
    }
    // Reached when the list is empty or no attempt succeeded; the reasons of the single attempts
    // are not kept.
    co_return Error(std::string(kFailedToConnect) + target_text);
}

}  // namespace

Result<tcp::socket> create_bound_socket(const asio::any_io_executor& executor, const Endpoint& local) {
    const tcp protocol = local.protocol();
    const int fd = standin::open_socket(protocol.family(), SOCK_STREAM, 0, /*nonblocking=*/true);
    if (fd < 0) return os_error(errno);
    // Both options must be set before bind to affect it, which is why the descriptor is made by
    // hand. A failure to set them is ignored and bind has the last word.
    const int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, local.data(), static_cast<socklen_t>(local.size())) != 0) {
        // Saved first, since close may change errno.
        const int code = errno;
        ::close(fd);
        return os_error(code);
    }
    tcp::socket socket(executor);
    boost::system::error_code ec;
    socket.assign(protocol, fd, ec);
    // The socket object owns the descriptor only after a successful assign; until then it must be
    // closed here.
    if (ec) {
        ::close(fd);
        return error_from(ec);
    }
    return socket;
}

// Accepts numeric addresses only; an empty result sends connect on to name lookup. For "[::1]:80"
// the "]:" is at index 4, so the host is the 3 characters from index 1 and the port starts at
// index 6.
std::optional<Endpoint> parse_socket_address(std::string_view text) {
    std::string_view host;
    std::string_view port;
    if (text.starts_with('[')) {
        const std::size_t close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const std::size_t colon = text.find(':');
        // A second colon means an IPv6 address without brackets, where the start of the port would
        // be unclear.
        if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
            return std::nullopt;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    std::uint16_t number = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    // The 16-bit target makes 65536 a range error, and the end check refuses trailing text such as
    // "80x".
    if (ec != std::errc() || end != port.data() + port.size() || port.empty()) return std::nullopt;
    boost::system::error_code bad;
    const auto address = asio::ip::make_address(std::string(host), bad);
    if (bad) return std::nullopt;
    // A bracketed host must be IPv6, an unbracketed one IPv4.
    if (address.is_v6() != text.starts_with('[')) return std::nullopt;
    return Endpoint(address, number);
}

std::string endpoint_text(const Endpoint& endpoint) {
    const auto& address = endpoint.address();
    if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(endpoint.port());
    return address.to_string() + ":" + std::to_string(endpoint.port());
}

FramedTcpStream::FramedTcpStream(std::unique_ptr<ByteStream> stream, Endpoint local)
    : stream_(std::move(stream)), addr_(local) {}

FramedTcpStream FramedTcpStream::from_stream(std::unique_ptr<ByteStream> stream, Endpoint local) {
    return FramedTcpStream(std::move(stream), local);
}

asio::awaitable<Result<FramedTcpStream>> FramedTcpStream::connect(Endpoint target, std::optional<Endpoint> local,
                                                                   std::uint64_t timeout_ms) {
    std::vector<Endpoint> addresses(1, target);
    co_return co_await connect_addresses(std::move(addresses), local, timeout_ms, endpoint_text(target));
}

asio::awaitable<Result<FramedTcpStream>> FramedTcpStream::connect(std::string target, std::optional<Endpoint> local,
                                                                   std::uint64_t timeout_ms) {
    if (auto address = parse_socket_address(target)) {
        std::vector<Endpoint> addresses(1, *address);
        co_return co_await connect_addresses(std::move(addresses), local, timeout_ms, target);
    }
    // "host:port": the port after the last colon, the host name before it.
    const std::size_t colon = target.rfind(':');
    if (colon == std::string::npos) co_return Error(std::string(kInvalidSocketAddress));
    std::uint16_t port = 0;
    const char* port_begin = target.data() + colon + 1;
    const char* port_end = target.data() + target.size();
    const auto [end, ec] = std::from_chars(port_begin, port_end, port);
    if (ec != std::errc() || end != port_end || port_begin == port_end) {
        co_return Error(std::string(kInvalidSocketAddress));
    }
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    // timeout_ms does not cover the lookup; it starts with each connect attempt.
    auto [rec, results] = co_await resolver.async_resolve(target.substr(0, colon), std::to_string(port),
                                                           tcp::resolver::numeric_service, kAwait);
    if (rec) co_return error_from(rec);
    std::vector<Endpoint> addresses;
    for (const auto& entry : results) addresses.push_back(entry.endpoint());
    co_return co_await connect_addresses(std::move(addresses), local, timeout_ms, target);
}

asio::awaitable<Result<FramedTcpStream::Frame>> FramedTcpStream::next() { return receive(std::nullopt); }

asio::awaitable<Result<FramedTcpStream::Frame>> FramedTcpStream::next_timeout(std::uint64_t timeout_ms) {
    // Fixed once for the whole call, so a peer that sends a few bytes at a time cannot extend it.
    return receive(deadline_after(timeout_ms));
}

asio::awaitable<Result<std::size_t>> FramedTcpStream::read_into_buffer() {
    // A read into an empty span would return 0, which receive takes for the end of input.
    if (read_buffer_.spare_capacity() == 0) read_buffer_.reserve(kReadGrowth);
    auto n = co_await stream_->read_some(read_buffer_.spare());
    // Committed here, inside the read, so that bytes of a read that completes as its deadline
    // passes are kept for the next call.
    if (n && *n > 0) read_buffer_.commit(*n);
    co_return n;
}

asio::awaitable<Result<FramedTcpStream::Frame>> FramedTcpStream::receive(std::optional<Deadline> deadline) {
    // The call after an error reports the end once and clears the flag; the one after that reads
    // from the stream again.
    if (failed_) {
        failed_ = false;
        readable_ = false;
        co_return Frame{};
    }
    for (;;) {
        // Set while the buffer may still hold a whole frame. If one read brings three frames,
        // three calls are served without reading; the fourth decodes nothing, clears the flag and
        // reads.
        if (readable_) {
            auto decoded = codec_.decode(read_buffer_);
            if (!decoded) {
                failed_ = true;
                co_return std::move(decoded).error();
            }
            if (decoded->has_value()) {
                bytes_codec::Bytes body = std::move(**decoded);
                if (encrypt_) {
                    // failed_ stays unset here: the frame has been taken from the buffer, so the
                    // next call goes on with the one after it.
                    if (auto opened = encrypt_->decrypt(body); !opened) co_return opened.error();
                }
                co_return Frame{std::move(body)};
            }
            if (end_of_input_) {
                readable_ = false;
                // A header the codec has taken announced a body that will not come: that is a
                // lost frame, not a clean end.
                if (read_buffer_.empty() && !codec_.pending_body_length) co_return Frame{};
                // Leftover bytes or an announced body at the end give this error first, and the
                // next call the empty frame.
                failed_ = true;
                co_return Error(std::string(bytes_codec::bytes_remaining_text));
            }
            readable_ = false;
        }

        std::optional<Result<std::size_t>> read;
        if (deadline) {
            read = co_await async::before_deadline(read_into_buffer(), *deadline);
            // readable_ is false at this point, so the next call resumes reading into the same
            // buffer.
            if (!read) co_return Frame{};  // the deadline passed first
        } else {
            read.emplace(co_await read_into_buffer());
        }
        if (!*read) {
            failed_ = true;
            co_return std::move(*read).error();
        }
        if (**read == 0) {
            // The first empty read goes round once more, so that the decoder can judge what is
            // left in the buffer; a second in a row is the end.
            if (end_of_input_) co_return Frame{};
            end_of_input_ = true;
        } else {
            end_of_input_ = false;
        }
        readable_ = true;
    }
}

asio::awaitable<Result<void>> FramedTcpStream::send_bytes(std::vector<std::uint8_t> body) {
    // The send counter advances before anything is written, so frames must go out in the order
    // they were encrypted.
    if (encrypt_) body = encrypt_->encrypt(body);
    co_return co_await send_frame(body);
}

// Bypasses the cipher and its counter even when encryption is on; a peer that decrypts would try
// to open any such body of 2 bytes or more.
asio::awaitable<Result<void>> FramedTcpStream::send_raw(bytes_codec::Bytes body) {
    co_return co_await send_frame(body.span());
}

asio::awaitable<Result<void>> FramedTcpStream::send_frame(std::span<const std::uint8_t> body) {
    // Zero means no time limit.
    if (send_timeout_ms_ == 0) co_return co_await write_frame(body);
    co_return co_await async::with_timeout(send_timeout_ms_, write_frame(body));
}

asio::awaitable<Result<void>> FramedTcpStream::write_frame(std::span<const std::uint8_t> body) {
    // A completed flush leaves the buffer empty, so bytes here belong to an earlier send that
    // stopped midway. They go out ahead of the new frame, which keeps the frame boundaries intact.
    if (write_buffer_.size() >= kFlushThreshold) {
        if (auto flushed = co_await flush(); !flushed) co_return flushed;
    }
    if (auto encoded = codec_.encode(body, write_buffer_); !encoded) co_return encoded;
    co_return co_await flush();
}

asio::awaitable<Result<void>> FramedTcpStream::flush() {
    while (!write_buffer_.empty()) {
        auto written = co_await stream_->write_some(write_buffer_.readable());
        if (!written) co_return std::move(written).error();
        // Without this check a stream that takes no more bytes would keep the loop running
        // forever.
        if (*written == 0) co_return Error(std::string(kWriteZero));
        // Only accepted bytes are dropped, so after a failed write the unsent rest stays at the
        // front.
        write_buffer_.consume(*written);
    }
    // Runs even when nothing was queued, since a tunnel may hold bytes of its own; for plain TCP
    // it does nothing.
    co_return co_await stream_->flush();
}

}  // namespace qel::tcp
