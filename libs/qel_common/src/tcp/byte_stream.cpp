// The plain TCP connection as a byte stream, and the text of operating-system errors.
#include "tcp/byte_stream.hpp"

#include <cstring>

#include <boost/asio/buffer.hpp>
#include <fmt/format.h>

#include "lib/async.hpp"

namespace qel::tcp {

namespace asio = boost::asio;
using qel::async::kAwait;

namespace {

class TcpByteStream final : public ByteStream {
public:
    explicit TcpByteStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
        boost::system::error_code ignored;
        socket_.non_blocking(true, ignored);
    }

    // Tries the read first and waits for readability only when nothing is there: a wait that is
    // cancelled has consumed nothing, and a read after the end of input reports it again at once
    // (the runtime's own asynchronous read can wait for an edge that never comes after the end).
    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
        for (;;) {
            boost::system::error_code ec;
            const std::size_t n = socket_.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
            if (ec == asio::error::eof) co_return std::size_t{0};
            if (ec != asio::error::would_block && ec != asio::error::try_again) {
                if (ec) co_return error_from(ec);
                co_return n;
            }
            auto [wait_ec] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, kAwait);
            if (wait_ec) co_return error_from(wait_ec);
        }
    }

    asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> bytes) override {
        auto [ec, n] = co_await socket_.async_write_some(asio::buffer(bytes.data(), bytes.size()), kAwait);
        if (ec) co_return error_from(ec);
        co_return n;
    }

    asio::awaitable<Result<void>> flush() override { co_return ok(); }  // TCP keeps no buffer of ours

    asio::awaitable<Result<void>> shutdown() override {
        boost::system::error_code ec;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        if (ec) co_return error_from(ec);
        co_return ok();
    }

private:
    asio::ip::tcp::socket socket_;
};

}  // namespace

std::unique_ptr<ByteStream> make_tcp_byte_stream(asio::ip::tcp::socket socket) {
    return std::make_unique<TcpByteStream>(std::move(socket));
}

Error error_from(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
        return Error(fmt::format("{} (os error {})", std::strerror(ec.value()), ec.value()));
    }
    return Error(ec.message());
}

}  // namespace qel::tcp
