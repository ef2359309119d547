// The framed WebSocket stream: connect with the TLS fallback chain, receives that keep one read
// pending across deadlines, sends bounded by the send timeout.
#include "websocket/framed_websocket_stream.hpp"
#include "lib/async.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "lib/log.hpp"
#include "lib/log_targets.hpp"
#include "tcp/framed_tcp_stream.hpp"
#include "websocket/ws_transport.hpp"

namespace qel::websocket {

namespace asio = boost::asio;
using qel::async::kAwait;
using qel::async::deadline_after;
namespace beast = boost::beast;
using asio::ip::tcp;
using detail::ErrorCode;
using tls::TlsType;
using Clock = std::chrono::steady_clock;

namespace {

// Yields to the runtime once a deadline has passed, so that a receive whose bytes were already
// there completes before the deadline is taken as the winner.
constexpr int kPollsAfterDeadline = 4;

// The WebSocket client's error in its two forms: debug (kind and contents) and display (text).
struct ClientError {
    std::string debug;
    std::string display;
    int http_status = 0;  // the refused upgrade's status, 0 for other errors
};

ClientError from_code(std::string_view kind, const ErrorCode& ec) {
    return {fmt::format("{}({}: {})", kind, ec.category().name(), ec.message()), ec.message(), 0};
}
ClientError from_text(std::string_view kind, std::string text) {
    return {fmt::format("{}({:?})", kind, text), std::move(text), 0};
}

// The parts of a ws:// or wss:// URL the opening handshake needs.
struct WsUrl {
    bool secure = false;
    std::string host;       // without brackets
    std::string port;
    std::string authority;  // the Host header: host and port as written, without user information
    std::string target;     // path and query
};

Result<WsUrl> parse_ws_url(std::string_view url) {
    WsUrl out;
    std::string_view rest;
    if (url.starts_with("ws://")) {
        rest = url.substr(5);
    } else if (url.starts_with("wss://")) {
        out.secure = true;
        rest = url.substr(6);
    } else {
        return Error("URL error: URL scheme not supported");
    }
    const auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return Error("URL error: invalid IPv6 address");
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return Error("URL error: invalid authority");
            port = after.substr(1);
        }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return Error("URL error: no host name in the URL");
    for (char c : port) {
        if (c < '0' || c > '9') return Error("URL error: invalid port");
    }
    if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) return Error("URL error: invalid port");
    out.host = std::string(host);
    out.port = port.empty() ? (out.secure ? "443" : "80") : std::string(port);
    out.authority = std::string(authority);
    if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
    out.target = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
    return out;
}

std::string_view short_name(TlsType type) {
    switch (type) {
        case TlsType::Plain: return "plain";
        case TlsType::SystemTls: return "system-tls";
        case TlsType::LibraryTls: return "library-tls";
    }
    return "unknown";
}

using WsClient = beast::websocket::stream<detail::WsTransport>;

// One attempt's connection, shared with its deadline so that a passed deadline can close it.
struct AttemptState {
    explicit AttemptState(asio::any_io_executor executor) : resolver(std::move(executor)) {}
    tcp::resolver resolver;
    std::unique_ptr<WsClient> ws;
    tcp::socket* socket = nullptr;
    bool timed_out = false;

    void close() {
        resolver.cancel();
        if (ws) ws->next_layer().close();
        else if (socket) {
            ErrorCode ignored;
            socket->close(ignored);
        }
    }
};

struct AttemptSpec {
    std::string url;
    std::uint64_t ms;
    TlsType tls_type;
    std::optional<bool> accept_invalid_cert;
    std::optional<bool> first_accept_invalid_cert;
    bool tls_type_cached;
};

struct Connected {
    std::unique_ptr<WsClient> ws;
};

// Resolve, TCP, TLS and the opening handshake of one attempt; failures as the client's error.
asio::awaitable<Result<Connected>> run_attempt(std::shared_ptr<AttemptState> state, const WsUrl& url,
                                               const AttemptSpec& spec,
                                               const std::optional<tls::LibraryTlsConfig>& library_config,
                                               ClientError& failure) {
    auto executor = co_await asio::this_coro::executor;
    auto [rec, results] = co_await state->resolver.async_resolve(url.host, url.port, kAwait);
    if (rec) {
        failure = from_code("Io", rec);
        co_return Error(failure.display);
    }
    if (results.empty()) {
        failure = from_text("Io", "could not resolve to any address");
        co_return Error(failure.display);
    }
    tcp::socket socket(executor);
    state->socket = &socket;
    ErrorCode last;
    bool connected = false;
    for (const auto& entry : results) {
        if (state->timed_out) break;
        ErrorCode ignored;
        socket.close(ignored);
        auto [cec] = co_await socket.async_connect(entry.endpoint(), kAwait);
        if (!cec) {
            connected = true;
            break;
        }
        last = cec;
    }
    state->socket = nullptr;
    if (!connected) {
        failure = from_code("Io", last ? last : ErrorCode(asio::error::operation_aborted));
        co_return Error(failure.display);
    }

    std::unique_ptr<detail::TransportBackend> backend;
    switch (spec.tls_type) {
        case TlsType::Plain: backend = detail::make_plain_backend(std::move(socket)); break;
        case TlsType::LibraryTls:
            if (library_config) {
                backend = detail::make_library_tls_backend(std::move(socket), *library_config);
                break;
            }
            // The client's default connector: the system TLS client with its checks on.
            backend = detail::make_system_tls_backend(std::move(socket), false);
            break;
        case TlsType::SystemTls:
            backend = detail::make_system_tls_backend(std::move(socket), spec.accept_invalid_cert.value_or(false) == true);
            break;
    }
    state->ws = std::make_unique<WsClient>(detail::WsTransport(std::move(backend)));
    if (state->timed_out) {
        state->ws->next_layer().close();
        co_return Error("closed");
    }
    if (spec.tls_type != TlsType::Plain) {
        auto tls = co_await state->ws->next_layer().backend().handshake(url.host);
        if (!tls) {
            failure = from_text("Tls", tls.error().text);
            co_return Error(failure.display);
        }
    }
    // The standard opening handshake alone: the client's own User-Agent header is left out.
    state->ws->set_option(beast::websocket::stream_base::decorator(
        [](beast::websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
    beast::websocket::response_type response;
    auto [hec] = co_await state->ws->async_handshake(response, url.authority, url.target, kAwait);
    if (hec) {
        if (hec == beast::websocket::error::upgrade_declined) {
            const int status = static_cast<int>(response.result_int());
            failure = {fmt::format("Http(Response {{ status: {} }})", status),
                       fmt::format("HTTP error: {} {}", status, std::string(response.reason())), status};
        } else {
            failure = from_code(hec.category() == beast::websocket::make_error_code(beast::websocket::error::closed).category() ? "Protocol" : "Io", hec);
        }
        co_return Error(failure.display);
    }
    state->ws->binary(true);
    co_return Connected{std::move(state->ws)};
}

// One attempt and, on failure, the next attempt the fallback chain gives.
asio::awaitable<Result<Connected>> connect_attempt(AttemptSpec spec) {
    auto url = parse_ws_url(spec.url);
    if (!url) co_return url.error();

    std::optional<tls::LibraryTlsConfig> library_config;
    if (spec.tls_type == TlsType::LibraryTls) {
        auto config = tls::library_tls_client_config(spec.accept_invalid_cert.value_or(false) == true);
        if (config) {
            library_config.emplace(std::move(*config));
        } else {
            TW_WARN(log::target::websocket, "Failed to get client config: {}, fallback to default connector",
                    config.error().text);
        }
    }

    auto executor = co_await asio::this_coro::executor;
    auto state = std::make_shared<AttemptState>(executor);
    asio::steady_timer deadline(executor, deadline_after(spec.ms));
    deadline.async_wait([state](const ErrorCode& ec) {
        if (ec) return;  // cancelled: the attempt finished first
        state->timed_out = true;
        state->close();
    });
    ClientError failure;
    auto result = co_await run_attempt(state, *url, spec, library_config, failure);
    deadline.cancel();
    if (state->timed_out) co_return Error(std::string(qel::tcp::kDeadlineElapsed));
    if (result) {
        tls::remember_tls_choice(spec.url, spec.tls_type, spec.accept_invalid_cert.value_or(false) == true);
        co_return result;
    }

    const auto warn_retry = [&](std::string_view what) {
        TW_WARN(log::target::websocket, "WebSocket connection with {} failed, try {}{}, {}", short_name(spec.tls_type),
                what, spec.url, failure.debug);
    };
    if (spec.tls_type == TlsType::SystemTls && !spec.accept_invalid_cert) {
        warn_retry("accept invalid certs: ");
        spec.accept_invalid_cert = true;
        co_return co_await connect_attempt(std::move(spec));
    }
    if (spec.tls_type == TlsType::LibraryTls && !spec.accept_invalid_cert) {
        warn_retry("accept invalid certs: ");
        spec.accept_invalid_cert = true;
        co_return co_await connect_attempt(std::move(spec));
    }
    if (spec.tls_type == TlsType::LibraryTls && !spec.tls_type_cached) {
        warn_retry(fmt::format("{}: ", short_name(TlsType::SystemTls)));
        spec.tls_type = TlsType::SystemTls;
        spec.accept_invalid_cert = spec.first_accept_invalid_cert;
        co_return co_await connect_attempt(std::move(spec));
    }
    TW_ERROR(log::target::websocket, "WebSocket connection failed with tls_type {}: {}, {}",
             tls::tls_type_name(spec.tls_type), spec.url, failure.debug);
    if (failure.http_status >= 300 && failure.http_status <= 399) {
        co_return Error(fmt::format("WebSocket connection failed ({}{}", failure.display, kMayNotSupportSuffix));
    }
    co_return Error(std::string(kWebSocketErrorPrefix) + failure.display);
}

}  // namespace

// The connection and the one read that may stay pending across receives.
struct FramedWebSocketStreamState {
    explicit FramedWebSocketStreamState(std::unique_ptr<WsClient> client) : ws(std::move(client)) {}
    std::unique_ptr<WsClient> ws;
    beast::flat_buffer read_buffer;
    bool reading = false;      // a read is pending
    bool read_done = false;    // a read completed and its result waits in read_ec / read_buffer
    bool read_text = false;
    ErrorCode read_ec;
    asio::steady_timer* waiter = nullptr;  // the receive waiting for the pending read
    bool ended = false;
    bool closed = false;
};

namespace {

void start_read(const std::shared_ptr<FramedWebSocketStreamState>& state) {
    state->reading = true;
    state->ws->async_read(state->read_buffer, [state](const ErrorCode& ec, std::size_t) {
        state->reading = false;
        state->read_done = true;
        state->read_ec = ec;
        if (!ec) state->read_text = state->ws->got_text();
        if (state->waiter != nullptr) state->waiter->cancel();
    });
}

bool is_normal_close(const ErrorCode& ec) {
    return ec == beast::websocket::error::closed || ec == asio::error::operation_aborted ||
           ec == asio::error::bad_descriptor;
}

}  // namespace

FramedWebSocketStream::FramedWebSocketStream(std::shared_ptr<FramedWebSocketStreamState> state, Endpoint addr,
                                             std::uint64_t ms)
    : state_(std::move(state)), addr_(addr), send_timeout_ms_(ms) {}

FramedWebSocketStream& FramedWebSocketStream::operator=(FramedWebSocketStream&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
        addr_ = other.addr_;
        encrypt_ = std::move(other.encrypt_);
        send_timeout_ms_ = other.send_timeout_ms_;
    }
    return *this;
}

FramedWebSocketStream::~FramedWebSocketStream() { close(); }

void FramedWebSocketStream::close() {
    if (state_ && !state_->closed) {
        state_->closed = true;
        state_->ws->next_layer().close();  // a pending read completes with an error and lets go
    }
}

asio::awaitable<Result<FramedWebSocketStream::Frame>> FramedWebSocketStream::next() { return receive(std::nullopt); }

asio::awaitable<Result<FramedWebSocketStream::Frame>> FramedWebSocketStream::next_timeout(std::uint64_t timeout_ms) {
    return receive(timeout_ms);
}

asio::awaitable<Result<FramedWebSocketStream::Frame>> FramedWebSocketStream::receive(
    std::optional<std::uint64_t> timeout_ms) {
    auto state = state_;
    const auto deadline = timeout_ms ? deadline_after(*timeout_ms) : Clock::time_point::max();
    for (;;) {
        if (state->ended || state->closed) co_return Frame{};
        if (!state->reading && !state->read_done) start_read(state);
        if (!state->read_done) {
            asio::steady_timer waiter(co_await asio::this_coro::executor, deadline);
            state->waiter = &waiter;
            co_await waiter.async_wait(kAwait);
            for (int i = 0; i < kPollsAfterDeadline && !state->read_done; ++i) {
                waiter.expires_at(Clock::time_point::min());
                co_await waiter.async_wait(kAwait);
            }
            state->waiter = nullptr;
            if (!state->read_done) co_return Frame{};  // the deadline passed; the read stays pending
        }
        state->read_done = false;
        if (state->read_ec) {
            state->ended = true;
            if (is_normal_close(state->read_ec)) co_return Frame{};
            const std::string text = state->read_ec.message();
            TW_ERROR(log::target::websocket, "{}", text);
            co_return Error(std::string(kProtocolErrorPrefix) + text);
        }
        const auto payload = state->read_buffer.data();
        bytes_codec::Bytes body(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(payload.data()), payload.size()));
        state->read_buffer.consume(state->read_buffer.size());
        if (!state->read_text && encrypt_) {
            auto opened = encrypt_->decrypt(body);
            if (!opened) co_return opened.error();
        }
        co_return Frame{std::move(body)};
    }
}

asio::awaitable<Result<void>> FramedWebSocketStream::send_bytes(std::vector<std::uint8_t> body) {
    if (encrypt_) body = encrypt_->encrypt(body);
    co_return co_await send_raw(std::make_shared<const std::vector<std::uint8_t>>(std::move(body)));
}

asio::awaitable<Result<void>> FramedWebSocketStream::send_raw(std::shared_ptr<const std::vector<std::uint8_t>> body) {
    auto state = state_;
    if (state->closed) co_return Error("Trying to work with closed connection");
    auto executor = co_await asio::this_coro::executor;
    std::optional<asio::steady_timer> deadline;
    bool timed_out = false;
    if (send_timeout_ms_ != 0) {
        deadline.emplace(executor, deadline_after(send_timeout_ms_));
        deadline->async_wait([state, &timed_out](const ErrorCode& ec) {
            if (ec || state->closed) return;
            timed_out = true;
            // A cut-short send leaves the connection unusable: close it.
            state->closed = true;
            state->ws->next_layer().close();
        });
    }
    state->ws->binary(true);
    auto [ec, n] = co_await state->ws->async_write(asio::buffer(*body), kAwait);
    if (deadline) deadline->cancel();
    if (timed_out) co_return Error(std::string(qel::tcp::kDeadlineElapsed));
    if (ec) co_return Error(ec.message());
    co_return ok();
}

asio::awaitable<Result<FramedWebSocketStream>> connect_websocket(std::string url, std::uint64_t ms) {
    const auto cached = tls::cached_tls_type(url);
    const auto accept = tls::cached_accept_invalid_cert(url);
    AttemptSpec spec{url, ms, cached.value_or(TlsType::LibraryTls), accept, accept, cached.has_value()};
    auto connected = co_await connect_attempt(std::move(spec));
    if (!connected) co_return connected.error();
    ErrorCode ec;
    auto peer = connected->ws->next_layer().socket().remote_endpoint(ec);
    if (ec) co_return qel::tcp::error_from(ec);
    auto state = std::make_shared<FramedWebSocketStreamState>(std::move(connected->ws));
    co_return FramedWebSocketStream(std::move(state), peer, ms);
}

}  // namespace qel::websocket
