// The two TLS byte streams of an outbound connection: the linked TLS library's stream, and the
// system TLS client driven through buffers of our own.
#include "tls/stream_backend.hpp"

#include <deque>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "lib/async.hpp"
#include "standin/secure_transport.hpp"

namespace qel::tls {

namespace asio = boost::asio;
using qel::async::kAwait;
using asio::ip::tcp;

namespace {

// Bytes read from the socket at a time for the system TLS client.
constexpr std::size_t kSystemTlsReadChunk = 16 * 1024;

// The TCP socket under the linked TLS library's stream, counting the bytes its reads take.
class CountingSocket {
public:
    using executor_type = tcp::socket::executor_type;
    using lowest_layer_type = tcp::socket::lowest_layer_type;

    explicit CountingSocket(const asio::any_io_executor& executor) : socket_(executor) {}

    executor_type get_executor() { return socket_.get_executor(); }
    lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
    const lowest_layer_type& lowest_layer() const { return socket_.lowest_layer(); }
    tcp::socket& socket() { return socket_; }
    std::uint64_t taken() const { return taken_; }
    bool delivering() const { return delivering_; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
            [this](auto handler, const MutableBuffers& b) {
                // The TLS stream reads nothing only to hand a result it already has to its
                // reader after a pass through the runtime.
                const bool hands_over = asio::buffer_size(b) == 0;
                if (hands_over) delivering_ = true;
                socket_.async_read_some(
                    b, CountingHandler{IoHandler(std::move(handler)), &taken_, hands_over ? &delivering_ : nullptr});
            },
            token, buffers);
    }
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return socket_.async_write_some(buffers, std::forward<Token>(token));
    }

private:
    tcp::socket socket_;
    std::uint64_t taken_ = 0;
    bool delivering_ = false;
};

class LibraryTlsBackend final : public TransportBackend {
public:
    LibraryTlsBackend(const asio::any_io_executor& executor, const LibraryTlsConfig& config)
        : context_(config.native_ref()), stream_(executor, context_), verifies_(config.verifies()) {}
    tcp::socket& socket() override { return stream_.next_layer().socket(); }

    asio::awaitable<Result<void>> handshake(const std::string& host) override {
        SSL* ssl = stream_.native_handle();
        boost::system::error_code not_ip;
        asio::ip::make_address(host, not_ip);
        if (not_ip) {
            // A host name: sent as server name and checked against the certificate's names.
            SSL_set_tlsext_host_name(ssl, host.c_str());
            if (verifies_ && SSL_set1_host(ssl, host.c_str()) != 1) co_return Error("invalid server name: " + host);
        } else if (verifies_ && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
            co_return Error("invalid server address: " + host);  // an address is checked, never sent as a name
        }
        auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::client, kAwait);
        if (ec) co_return Error(ec.message());
        co_return ok();
    }
    void read_some(asio::mutable_buffer b, IoHandler h) override { stream_.async_read_some(b, std::move(h)); }
    void write_some(asio::const_buffer b, IoHandler h) override { stream_.async_write_some(b, std::move(h)); }
    std::uint64_t bytes_taken() const override { return stream_.next_layer().taken(); }
    bool delivering() const override { return stream_.next_layer().delivering(); }
    // What the library has not read from its input yet (the stream's own input buffer and the
    // pair of memory buffers it reads through) and the decoded bytes of its current record.
    std::size_t buffered() const override {
        SSL* ssl = const_cast<asio::ssl::stream<CountingSocket>&>(stream_).native_handle();
        const std::uint64_t decoded_from = BIO_number_read(SSL_get_rbio(ssl));
        return static_cast<std::size_t>(bytes_taken() - decoded_from) + static_cast<std::size_t>(SSL_pending(ssl));
    }

private:
    asio::ssl::context context_;
    asio::ssl::stream<CountingSocket> stream_;
    bool verifies_;
};

// Error code of the system TLS client's failures after the handshake.
class SystemTlsCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "system_tls"; }
    std::string message(int) const override { return "system TLS client error"; }
};
const SystemTlsCategory& system_tls_category() {
    static SystemTlsCategory category;
    return category;
}

// Drives the callback-based system TLS client: its reads take from `input_`, which the socket
// fills when a step would block; its writes append to `output_`, which one writer at a time
// sends on the socket.
class SystemTlsBackend final : public TransportBackend {
public:
    explicit SystemTlsBackend(const asio::any_io_executor& executor)
        : socket_(executor), write_done_(executor) {}

    // Creates the client's connector (its session context); the error text when it cannot.
    Result<void> create_connector(const std::string& host, bool accept_invalid_certs) {
        standin::secure_transport::Options options;
        options.peer_domain_name = host;
        options.break_on_server_auth = accept_invalid_certs;
        std::string error;
        context_ = standin::secure_transport::create_client_context(
            options, [this](std::span<std::uint8_t> out) { return pull(out); },
            [this](std::span<const std::uint8_t> in) { return push(in); }, error);
        if (!context_) return Error(error);
        return ok();
    }

    tcp::socket& socket() override { return socket_; }

    asio::awaitable<Result<void>> handshake(const std::string&) override {
        for (;;) {
            const auto status = context_->handshake();
            if (auto ec = co_await flush(); ec) co_return Error(ec.message());
            if (status == standin::secure_transport::Status::Ok) co_return ok();
            if (status == standin::secure_transport::Status::WouldBlock) {
                if (auto ec = co_await fill(); ec) co_return Error(ec.message());
                continue;
            }
            if (status == standin::secure_transport::Status::Closed) co_return Error("connection closed during TLS handshake");
            co_return Error(context_->last_error());
        }
    }

    std::uint64_t bytes_taken() const override { return taken_; }
    std::size_t buffered() const override { return input_.size() + context_->pending(); }
    bool delivering() const override { return delivering_; }

    void read_some(asio::mutable_buffer b, IoHandler h) override {
        asio::co_spawn(socket_.get_executor(), read_and_hand_over(b),
                       [this, h = std::move(h)](std::exception_ptr, std::tuple<ErrorCode, std::size_t> r) mutable {
                           delivering_ = false;
                           std::move(h)(std::get<0>(r), std::get<1>(r));
                       });
    }
    void write_some(asio::const_buffer b, IoHandler h) override {
        asio::co_spawn(socket_.get_executor(), do_write(b),
                       [h = std::move(h)](std::exception_ptr, std::tuple<ErrorCode, std::size_t> r) mutable {
                           std::move(h)(std::get<0>(r), std::get<1>(r));
                       });
    }

private:
    using Outcome = std::tuple<ErrorCode, std::size_t>;

    // A read's result reaches its reader after the coroutine has ended.
    asio::awaitable<Outcome> read_and_hand_over(asio::mutable_buffer b) {
        auto outcome = co_await do_read(b);
        delivering_ = true;
        co_return outcome;
    }

    asio::awaitable<Outcome> do_read(asio::mutable_buffer b) {
        for (;;) {
            std::size_t n = 0;
            const auto status = context_->read(std::span(static_cast<std::uint8_t*>(b.data()), b.size()), n);
            if (auto ec = co_await flush(); ec) co_return Outcome{ec, 0};
            switch (status) {
                case standin::secure_transport::Status::Ok: co_return Outcome{ErrorCode{}, n};
                case standin::secure_transport::Status::Closed: co_return Outcome{asio::error::eof, 0};
                case standin::secure_transport::Status::Error: co_return Outcome{ErrorCode(1, system_tls_category()), 0};
                case standin::secure_transport::Status::WouldBlock: break;
            }
            if (auto ec = co_await fill(); ec) co_return Outcome{ec, 0};
        }
    }

    asio::awaitable<Outcome> do_write(asio::const_buffer b) {
        std::size_t n = 0;
        const auto status = context_->write(std::span(static_cast<const std::uint8_t*>(b.data()), b.size()), n);
        if (status != standin::secure_transport::Status::Ok) co_return Outcome{ErrorCode(2, system_tls_category()), 0};
        if (auto ec = co_await flush(); ec) co_return Outcome{ec, 0};
        co_return Outcome{ErrorCode{}, n};
    }

    std::ptrdiff_t pull(std::span<std::uint8_t> out) {
        if (input_.empty()) return input_end_ ? standin::secure_transport::kIoEnd : 0;
        const std::size_t n = std::min(out.size(), input_.size());
        std::copy_n(input_.begin(), n, out.begin());
        input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(n));
        return static_cast<std::ptrdiff_t>(n);
    }

    std::ptrdiff_t push(std::span<const std::uint8_t> in) {
        output_.insert(output_.end(), in.begin(), in.end());
        return static_cast<std::ptrdiff_t>(in.size());
    }

    // Reads what the socket has into `input_`; the end of input is remembered.
    asio::awaitable<ErrorCode> fill() {
        std::vector<std::uint8_t> chunk(kSystemTlsReadChunk);
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk), kAwait);
        if (ec == asio::error::eof) {
            input_end_ = true;
            co_return ErrorCode{};
        }
        if (ec) co_return ec;
        taken_ += n;
        input_.insert(input_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        co_return ErrorCode{};
    }

    // Sends everything in `output_`; a second caller waits for the writer already at work.
    asio::awaitable<ErrorCode> flush() {
        while (!output_.empty()) {
            if (writing_) {
                co_await write_done_.wait();
                continue;
            }
            writing_ = true;
            std::vector<std::uint8_t> chunk(output_.begin(), output_.end());
            output_.clear();
            auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(chunk), kAwait);
            writing_ = false;
            write_done_.wake();
            if (ec) co_return ec;
        }
        co_return ErrorCode{};
    }

    tcp::socket socket_;
    async::WakeSignal write_done_;
    std::unique_ptr<standin::secure_transport::Context> context_;
    std::deque<std::uint8_t> input_;
    std::uint64_t taken_ = 0;
    bool delivering_ = false;
    bool input_end_ = false;
    std::vector<std::uint8_t> output_;
    bool writing_ = false;
};

}  // namespace

std::unique_ptr<TransportBackend> make_library_tls_backend(const asio::any_io_executor& executor,
                                                           const LibraryTlsConfig& config) {
    return std::make_unique<LibraryTlsBackend>(executor, config);
}
Result<std::unique_ptr<TransportBackend>> make_system_tls_backend(const asio::any_io_executor& executor,
                                                                  const std::string& host,
                                                                  bool accept_invalid_certs) {
    auto backend = std::make_unique<SystemTlsBackend>(executor);
    if (auto created = backend->create_connector(host, accept_invalid_certs); !created) return created.error();
    return std::unique_ptr<TransportBackend>(std::move(backend));
}

}  // namespace qel::tls
