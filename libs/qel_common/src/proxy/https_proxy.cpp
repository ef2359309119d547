// The HTTPS proxy's attempts: a TLS session with the proxy over the connection to it, the
// HTTP CONNECT exchange inside it, and the fallback chain between the two TLS clients.
#include "proxy/https_proxy.hpp"

#include <deque>
#include <memory>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "lib/async.hpp"
#include "lib/log.hpp"
#include "lib/log_targets.hpp"
#include "tls/client_config.hpp"
#include "tls/stream_backend.hpp"
#include "tls/tls_cache.hpp"

namespace qel::proxy {

namespace asio = boost::asio;
using qel::async::kAwait;
using qel::tls::ErrorCode;
using qel::tls::IoHandler;
using qel::tls::TransportBackend;

namespace {

// Longest DNS name and label a TLS server name may have.
constexpr std::size_t kMaxDnsName = 253;
constexpr std::size_t kMaxDnsLabel = 63;
// Bytes read from the TLS session at a time.
constexpr std::size_t kTlsReadChunk = 16 * 1024;

// A TLS session as a byte stream. Reads go through a buffer of our own, filled by one TLS read
// at a time that is never cancelled: a cancelled wait leaves the session intact and the bytes
// that arrive later wait in the buffer for the next read.
class TlsByteStream final : public tcp::ByteStream {
public:
    // Takes over a backend whose handshake has already succeeded; tls_then_connect builds the
    // stream only after that.
    explicit TlsByteStream(std::unique_ptr<TransportBackend> backend)
        : state_(std::make_shared<State>(std::move(backend))) {}

    // The handler of a read still in flight holds its own reference to the state, so the chunk it
    // writes into outlives this object.
    ~TlsByteStream() override {
        // Pending operations complete with an error; the state lives on until they have.
        ErrorCode ignored;
        // The overloads with an error code keep the destructor from throwing when the socket is no
        // longer connected.
        state_->backend->socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        state_->backend->socket().close(ignored);
    }

    // Serves bytes from the input buffer and starts a TLS read only when the buffer is empty. The
    // order of the checks matters: buffered bytes are handed out first, then the end of the
    // stream, then a stored failure, so data that arrived together with an end or an error is
    // still delivered.
    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
        // An empty buffer gets 0 at once; for any other buffer, 0 means the end of the stream.
        if (buffer.empty()) co_return std::size_t{0};
        auto state = state_;
        for (;;) {
            if (!state->input.empty()) {
                const std::size_t n = std::min(buffer.size(), state->input.size());
                std::copy_n(state->input.begin(), n, buffer.begin());
                state->input.erase(state->input.begin(), state->input.begin() + static_cast<std::ptrdiff_t>(n));
                co_return n;
            }
            if (state->ended) co_return std::size_t{0};
            // A failure is reported once and then cleared, so the next call starts a new TLS read.
            // The end of the stream, by contrast, stays set.
            if (state->failure) {
                Error failure = std::move(*state->failure);
                state->failure.reset();
                co_return failure;
            }
            // After a cancelled wait the earlier TLS read may still be running. A second one would
            // write into the same chunk, so the flag makes this call wait for the first instead.
            if (!state->reading) start_read(state);
            co_await state->wake.wait();
            // Cancellation ends only the wait: the TLS read goes on and its handler still fills
            // the input buffer for a later call.
            if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
                co_return Error("operation cancelled");
            }
        }
    }

    asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> bytes) override {
        // The local copy keeps the state alive; the initiation holds a plain pointer only, since
        // g++ 12 may destroy the temporaries of a co_await expression twice.
        auto state = state_;
        TransportBackend* backend = state->backend.get();
        // The caller must keep the bytes valid until this completes, as the buffer only points at
        // them. The returned count may be less than the size passed in.
        auto [ec, n] = co_await asio::async_initiate<decltype(kAwait), void(ErrorCode, std::size_t)>(
            [backend](auto handler, asio::const_buffer b) { backend->write_some(b, IoHandler(std::move(handler))); },
            kAwait, asio::const_buffer(bytes.data(), bytes.size()));
        if (ec) co_return tcp::error_from(ec);
        co_return n;
    }

    asio::awaitable<Result<void>> flush() override { co_return ok(); }  // every write goes out at once

    // Closes the sending direction of the TCP socket and leaves the receiving one open, so reads
    // are not ended by this call.
    asio::awaitable<Result<void>> shutdown() override {
        ErrorCode ec;
        state_->backend->socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        if (ec) co_return tcp::error_from(ec);
        co_return ok();
    }

private:
    // Shared between the stream, its running coroutines and the read handler. The backend must
    // stay declared before the wake signal, because members are initialized in declaration order
    // and the signal takes its executor from the backend's socket.
    struct State {
        explicit State(std::unique_ptr<TransportBackend> b)
            : backend(std::move(b)), wake(backend->socket().get_executor()), chunk(kTlsReadChunk) {}
        std::unique_ptr<TransportBackend> backend;
        async::WakeSignal wake;
        std::vector<std::uint8_t> chunk;
        std::deque<std::uint8_t> input;
        bool reading = false;
        bool ended = false;
        std::optional<Error> failure;
    };

    // Precondition: no read is running, since there is one chunk for all reads. The handler
    // captures the shared pointer, which keeps the chunk and the backend alive until it has run.
    static void start_read(const std::shared_ptr<State>& state) {
        state->reading = true;
        state->backend->read_some(asio::buffer(state->chunk), IoHandler([state](ErrorCode ec, std::size_t n) {
                                      state->reading = false;
                                      // The bytes are stored before the error is looked at,
                                      // because a completion may carry both.
                                      if (n > 0) state->input.insert(state->input.end(), state->chunk.begin(),
                                                                     state->chunk.begin() + static_cast<std::ptrdiff_t>(n));
                                      // A peer that closes the connection without the TLS closing
                                      // message shows up as stream_truncated; it counts as a
                                      // normal end here, not as a failure.
                                      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
                                          state->ended = true;
                                      } else if (ec) {
                                          state->failure = tcp::error_from(ec);
                                      }
                                      state->wake.wake();
                                  }));
    }

    std::shared_ptr<State> state_;
};

// Compares against explicit ASCII ranges, so the result doesn't depend on the locale and non-ASCII
// bytes are refused. For example, "a-b" and "_x" pass, while "-a", "a-" and the empty label fail.
bool valid_dns_label(std::string_view label) {
    if (label.empty() || label.size() > kMaxDnsLabel) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '-' && c != '_') return false;
    }
    return true;
}

// The outcome of the steps that run under one deadline: a tunnel or a ProxyError.
using StepsResult = Result<ProxyResult<std::unique_ptr<tcp::ByteStream>>>;

// The TLS handshake with `server_name` over the backend's connection, then the CONNECT exchange.
// `tls_error` turns a failed handshake into the ProxyError of the TLS client in use.
asio::awaitable<Result<ProxyResult<std::unique_ptr<tcp::ByteStream>>>> tls_then_connect(
    std::unique_ptr<TransportBackend> backend, std::string server_name, ProxyEndpoint endpoint,
    ProxyTarget destination, bool system_client) {
    auto handshake = co_await backend->handshake(server_name);
    if (!handshake) {
        // The kind of error depends on the client: the system client's failure keeps its text
        // under the fixed status, the library's becomes a generic I/O error with the handshake's
        // text.
        if (system_client) {
            co_return ProxyResult<std::unique_ptr<tcp::ByteStream>>(
                ProxyError::system_tls(kSystemTlsFailureStatus, handshake.error().text));
        }
        co_return ProxyResult<std::unique_ptr<tcp::ByteStream>>(
            ProxyError::io(std::make_error_code(std::errc::io_error), handshake.error().text));
    }
    // From here the stream owns the session, and the CONNECT exchange reads and writes through it.
    std::unique_ptr<tcp::ByteStream> stream = std::make_unique<TlsByteStream>(std::move(backend));
    auto tunnel = co_await http_proxy_connect(std::move(stream), std::move(endpoint), std::move(destination));
    co_return tunnel;
}

// Builds the session for the linked library. Its failures are returned as a ProxyError inside a
// successful outer Result, which is how the caller tells them from a passed deadline.
asio::awaitable<StepsResult> library_steps(asio::ip::tcp::socket connection, ProxyEndpoint endpoint,
                                           ProxyTarget destination, bool accept_invalid_cert) {
    using Out = ProxyResult<std::unique_ptr<tcp::ByteStream>>;
    const std::string server_name = proxy_host(endpoint);
    // A bad name is a ProxyError like a failed handshake, so it also sends the caller down its
    // fallback chain.
    if (!valid_tls_server_name(server_name)) co_return Out(ProxyError::address_resolution_failed(std::string(kInvalidDnsName)));
    auto config = tls::library_tls_client_config(accept_invalid_cert);
    if (!config) co_return Out(ProxyError::io(std::make_error_code(std::errc::io_error), config.error().text));
    // The executor is taken from the connection before the socket is moved into the backend.
    auto backend = tls::make_library_tls_backend(connection.get_executor(), *config);
    backend->socket() = std::move(connection);
    co_return co_await tls_then_connect(std::move(backend), server_name, std::move(endpoint), std::move(destination),
                                        false);
}

asio::awaitable<StepsResult> system_steps(asio::ip::tcp::socket connection, ProxyEndpoint endpoint,
                                          ProxyTarget destination, bool accept_invalid_cert) {
    using Out = ProxyResult<std::unique_ptr<tcp::ByteStream>>;
    // The system client is given the host as it is; it checks the name itself.
    const std::string server_name = proxy_host(endpoint);
    auto backend = tls::make_system_tls_backend(connection.get_executor(), server_name, accept_invalid_cert);
    // Failing to create the backend is reported the same way as a failed handshake of this client.
    if (!backend) co_return Out(ProxyError::system_tls(kSystemTlsFailureStatus, backend.error().text));
    (*backend)->socket() = std::move(connection);
    co_return co_await tls_then_connect(std::move(*backend), server_name, std::move(endpoint), std::move(destination),
                                        true);
}

}  // namespace

// Tries an address literal first, then the DNS rules. One trailing dot is dropped before the
// length is checked, so "a.bc." passes, while "a..bc" fails on its empty middle label.
bool valid_tls_server_name(std::string_view name) {
    boost::system::error_code not_ip;
    asio::ip::make_address(std::string(name), not_ip);
    if (!not_ip) return true;
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name.empty() || name.size() > kMaxDnsName) return false;
    std::size_t start = 0;
    for (;;) {
        // For "a.bc" the first pass finds the dot at 1 and checks "a"; the second starts at 2,
        // finds no dot, checks "bc" and returns true.
        const std::size_t dot = name.find('.', start);
        if (!valid_dns_label(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) {
            return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

asio::awaitable<TunnelResult> https_proxy_connect_library_tls(LibraryTlsAttempt attempt) {
    HttpsProxyRoute& route = attempt.route;
    if (!attempt.connection) {
        auto opened = co_await connect_to_proxy(route.proxy_addr, route.bind, route.endpoint);
        if (!opened) co_return std::move(opened).error();
        attempt.connection.emplace(std::move(opened).value());
    }
    // An undecided choice runs with the checks on.
    const bool checks_off = attempt.accept_invalid_cert.value_or(false);
    // The endpoint and destination are passed as copies because a retry or the system client may
    // need the route again. The connection is moved, as it can't be reused after a failed attempt.
    // Each attempt gets the full time limit anew.
    auto outcome = co_await async::with_timeout(
        route.endpoint.ms_timeout,
        library_steps(std::move(*attempt.connection), route.endpoint, route.destination, checks_off));
    if (!outcome) co_return std::move(outcome).error();  // the deadline passed: no fallback
    if (outcome->ok()) {
        // Stores the settings that worked: after the retry below, that is the linked library with
        // the checks off.
        tls::remember_tls_choice(route.url, tls::TlsType::LibraryTls, checks_off);
        co_return std::move(*outcome).value();
    }
    ProxyError failure = std::move(*outcome).error();
    // Tests whether the choice has been made, not what it is: an explicit false skips the retry.
    if (!attempt.accept_invalid_cert) {
        TW_WARN(log::target::proxy, "{}", kHttpsProxyFallbackNoChecks);
        // Setting the choice to true makes sure that the nested call can't retry in this way
        // again. The route is moved out, so it must not be used after this point.
        LibraryTlsAttempt retry{.route = std::move(route),
                                .connection = std::nullopt,
                                .tls_type_cached = attempt.tls_type_cached,
                                .accept_invalid_cert = true,
                                .first_accept_invalid_cert = attempt.first_accept_invalid_cert};
        co_return co_await https_proxy_connect_library_tls(std::move(retry));
    }
    if (attempt.tls_type_cached) {
        TW_ERROR(log::target::proxy, "{}{}.", kHttpsProxyFailed, failure.debug());
        co_return failure.to_error();
    }
    TW_WARN(log::target::proxy, "{}", kHttpsProxyFallbackSystemTls);
    // Passes the choice of the first attempt, not the current one. If both were undecided at the
    // start, the library's retry ran without checks, but the system client starts with them on.
    co_return co_await https_proxy_connect_system_tls(std::move(route), attempt.first_accept_invalid_cert);
}

asio::awaitable<TunnelResult> https_proxy_connect_system_tls(HttpsProxyRoute route,
                                                             std::optional<bool> accept_invalid_cert) {
    auto opened = co_await connect_to_proxy(route.proxy_addr, route.bind, route.endpoint);
    if (!opened) co_return std::move(opened).error();
    const bool checks_off = accept_invalid_cert.value_or(false);
    // No further attempt follows, so the destination can be moved; the URL must stay in the route
    // for the cache entry below.
    auto outcome = co_await async::with_timeout(
        route.endpoint.ms_timeout,
        system_steps(std::move(opened).value(), route.endpoint, std::move(route.destination), checks_off));
    if (!outcome) co_return std::move(outcome).error();
    // The caller receives just the display text; the error's kind and payload end here.
    if (!outcome->ok()) co_return outcome->error().to_error();
    tls::remember_tls_choice(route.url, tls::TlsType::SystemTls, checks_off);
    co_return std::move(*outcome).value();
}

}  // namespace qel::proxy
