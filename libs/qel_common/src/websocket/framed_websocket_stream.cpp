// The framed WebSocket stream: connect with the TLS fallback chain, receives that keep one read
// pending across deadlines, sends bounded by the send timeout.
#include "websocket/framed_websocket_stream.hpp"

#include <atomic>
#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "lib/async.hpp"
#include "lib/cloexec_socket.hpp"
#include "lib/log.hpp"
#include "lib/log_targets.hpp"
#include "tcp/framed_tcp_stream.hpp"
#include "tls/client_config.hpp"
#include "websocket/ws_transport.hpp"

namespace qel::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using detail::ErrorCode;
using tls::TlsType;
using async::deadline_after;
using async::kAwait;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

namespace {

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

// Reads the URL as a URI; only ws and wss with a non-empty host and a port that fits 16 bits
// make a request.
Result<WsUrl> parse_ws_url(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return Error("URL error: " + parsed.error().message());
    const boost::urls::url_view& url = *parsed;
    WsUrl out;
    if (url.scheme() == "wss") {
        out.secure = true;
    } else if (url.scheme() != "ws") {
        return Error("URL error: URL scheme not supported");
    }
    if (!url.has_authority() || url.encoded_host().empty()) return Error("URL error: no host name in the URL");
    switch (url.host_type()) {
        case boost::urls::host_type::ipv6: out.host = url.host_ipv6_address().to_string(); break;
        case boost::urls::host_type::ipv4: out.host = url.host_ipv4_address().to_string(); break;
        case boost::urls::host_type::name: out.host = url.host_name(); break;
        default: return Error("URL error: unsupported host");
    }
    if (out.host.empty()) return Error("URL error: empty host");
    if (url.has_port()) {
        const std::string_view port = url.port();
        if (port.empty() || port.size() > 5 || std::stoul(std::string(port)) > 65535) {
            return Error("URL error: invalid port");
        }
        out.port = std::string(port);
    } else {
        out.port = out.secure ? "443" : "80";
    }
    out.authority = std::string(url.encoded_host_and_port());
    out.target = url.encoded_path().empty() ? std::string("/") : std::string(url.encoded_path());
    if (url.has_query()) out.target += "?" + std::string(url.encoded_query());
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

// One attempt's connection, shared between the attempt and its deadline, which closes it.
struct AttemptState {
    AttemptState(asio::any_io_executor executor, std::unique_ptr<detail::TransportBackend> backend)
        : resolver(std::move(executor)), ws(std::make_unique<WsClient>(detail::WsTransport(std::move(backend)))) {}
    tcp::resolver resolver;
    std::unique_ptr<WsClient> ws;
    bool timed_out = false;

    void close() {
        resolver.cancel();
        ws->next_layer().close();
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

// The TLS connector of an attempt, made before any connection: the byte stream with its TLS
// layer. Only the system TLS client's failure to create one is an error.
Result<std::unique_ptr<detail::TransportBackend>> make_backend(const asio::any_io_executor& executor,
                                                               const WsUrl& url, const AttemptSpec& spec) {
    const bool no_checks = spec.accept_invalid_cert.value_or(false);
    switch (spec.tls_type) {
        case TlsType::Plain: return detail::make_plain_backend(executor);
        case TlsType::SystemTls: return tls::make_system_tls_backend(executor, url.host, no_checks);
        case TlsType::LibraryTls: break;
    }
    auto config = tls::library_tls_client_config(no_checks);
    if (config) return tls::make_library_tls_backend(executor, *config);
    TW_WARN(log::target::websocket, "Failed to get client config: {}, fallback to default connector",
            config.error().text);
    // The client's default connector: the system TLS client with its checks on.
    return tls::make_system_tls_backend(executor, url.host, false);
}

// Resolve, TCP, TLS and the opening handshake of one attempt; failures as the client's error.
asio::awaitable<Result<void>> run_attempt(AttemptState& state, const WsUrl& url, const AttemptSpec& spec,
                                          ClientError& failure) {
    auto [rec, results] = co_await state.resolver.async_resolve(url.host, url.port, kAwait);
    if (rec) {
        failure = from_code("Io", rec);
        co_return Error(failure.display);
    }
    if (results.empty()) {
        failure = from_text("Io", "could not resolve to any address");
        co_return Error(failure.display);
    }
    tcp::socket& socket = state.ws->next_layer().socket();
    ErrorCode last;
    bool connected = false;
    for (const auto& entry : results) {
        if (state.timed_out) break;
        if (auto oec = net::open_cloexec(socket, entry.endpoint().protocol()); oec) {
            last = oec;
            continue;
        }
        auto [cec] = co_await socket.async_connect(entry.endpoint(), kAwait);
        if (!cec) {
            connected = true;
            break;
        }
        last = cec;
    }
    if (!connected) {
        failure = from_code("Io", last ? last : ErrorCode(asio::error::operation_aborted));
        co_return Error(failure.display);
    }
    if (spec.tls_type != TlsType::Plain) {
        auto tls = co_await state.ws->next_layer().backend().handshake(url.host);
        if (!tls) {
            failure = from_text("Tls", tls.error().text);
            co_return Error(failure.display);
        }
    }
    // The standard opening handshake alone: the client's own User-Agent header is left out.
    state.ws->set_option(beast::websocket::stream_base::decorator(
        [](beast::websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
    beast::websocket::response_type response;
    auto [hec] = co_await state.ws->async_handshake(response, url.authority, url.target, kAwait);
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
    state.ws->binary(true);
    co_return ok();
}

// Waits for the attempt's deadline; when it passes, the attempt's connection is closed so that
// whatever the attempt waits for ends at once.
asio::awaitable<void> expire_at(AttemptState& state, Clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto [ec] = co_await timer.async_wait(kAwait);
    if (ec) co_return;  // the attempt finished first
    state.timed_out = true;
    state.close();
}

// One attempt and, on failure, the next attempt the fallback chain gives.
asio::awaitable<Result<std::unique_ptr<WsClient>>> connect_attempt(AttemptSpec spec) {
    auto url = parse_ws_url(spec.url);
    if (!url) co_return url.error();
    auto executor = co_await asio::this_coro::executor;
    auto backend = make_backend(executor, *url, spec);
    if (!backend) co_return std::move(backend).error();

    AttemptState state(executor, std::move(*backend));
    ClientError failure;
    auto outcome = co_await (run_attempt(state, *url, spec, failure) || expire_at(state, deadline_after(spec.ms)));
    if (state.timed_out) co_return Error(std::string(async::kDeadlineElapsed));
    auto result = std::get<0>(std::move(outcome));
    if (result) {
        tls::remember_tls_choice(spec.url, spec.tls_type, spec.accept_invalid_cert.value_or(false));
        co_return std::move(state.ws);
    }

    // The failed attempt's connection is of no further use: it is closed before the next
    // attempt, so a server that waits on it is not kept busy meanwhile.
    state.close();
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

// One write's completion, held by its handler and by the send that waits for it.
struct WriteState {
    bool done = false;
    ErrorCode ec;
};

// The connection and its pending operations. The completion handlers of reads and writes hold
// the state (and a write its buffer), so a receive or send that stops waiting for them, and the
// stream that is released meanwhile, leave nothing behind that a late completion could touch.
struct FramedWebSocketStreamState {
    explicit FramedWebSocketStreamState(std::unique_ptr<WsClient> client)
        : ws(std::move(client)), signal(ws->get_executor()) {}
    std::unique_ptr<WsClient> ws;
    // Woken by every completion: a receive or send waits on it for its operation.
    async::WakeSignal signal;
    beast::flat_buffer read_buffer;
    bool reading = false;      // a read is pending
    bool read_done = false;    // a read completed and its result waits in read_ec / read_buffer
    bool read_text = false;
    ErrorCode read_ec;
    // The latest write, done or still running: a send abandoned by its caller leaves its write
    // going, and the client takes one message at a time, so the next send waits for it.
    std::shared_ptr<WriteState> write;
    bool ended = false;
    bool closed = false;

    void close() {
        if (closed) return;
        closed = true;
        ws->next_layer().close();  // pending operations complete with an error and let go
    }
};

namespace {

using StatePtr = std::shared_ptr<FramedWebSocketStreamState>;

// The grace in milliseconds; only tests change it.
std::atomic<std::int64_t> g_grace_ms{kGraceAfterDeadline.count()};

void start_read(const StatePtr& state) {
    state->reading = true;
    state->ws->async_read(state->read_buffer, [state](const ErrorCode& ec, std::size_t) {
        state->reading = false;
        state->read_done = true;
        state->read_ec = ec;
        if (!ec) state->read_text = state->ws->got_text();
        state->signal.wake();
    });
}

// Waits until `done` holds or, with a deadline, the deadline has passed and reading stops. Past
// the deadline the wait goes on, one pass through the runtime at a time, only while input that
// lay before `waiting_end` (what was waiting when the receive began, on the socket or inside the
// TLS layer) has not all been passed up to the WebSocket client, and never beyond the grace; bytes
// that arrived later never hold it. True when `done` holds.
asio::awaitable<bool> wait_for(const StatePtr& state, const bool& done, std::optional<Clock::time_point> deadline,
                               std::uint64_t waiting_end) {
    while (!done) {
        if (!deadline) {
            co_await state->signal.wait();
            continue;
        }
        if (*deadline > Clock::now()) {
            (void)co_await async::before_deadline(state->signal.wait(), *deadline);
            continue;
        }
        if (!state->ws->next_layer().holds_input_before(waiting_end)) co_return false;
        if (Clock::now() >= *deadline + std::chrono::milliseconds(g_grace_ms.load())) co_return false;
        co_await state->signal.yield();
    }
    co_return true;
}

// Waits until `write` has completed or `deadline` passes first (false then). A write that
// completed is never undone, even when the deadline passed in the same pass.
asio::awaitable<bool> wait_for_write(const StatePtr& state, const WriteState& write,
                                     std::optional<Clock::time_point> deadline) {
    while (!write.done) {
        if (!deadline) {
            co_await state->signal.wait();
            continue;
        }
        const bool woken = (co_await async::before_deadline(state->signal.wait(), *deadline)).has_value();
        if (!woken && !write.done) co_return false;
    }
    co_return true;
}

bool is_normal_close(const ErrorCode& ec) {
    return ec == beast::websocket::error::closed || ec == asio::error::operation_aborted ||
           ec == asio::error::bad_descriptor;
}

}  // namespace

namespace detail {
void set_grace_after_deadline_for_testing(std::optional<std::chrono::milliseconds> grace) {
    g_grace_ms.store(grace.value_or(kGraceAfterDeadline).count());
}
}  // namespace detail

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
    if (state_) state_->close();
}

asio::awaitable<Result<FramedWebSocketStream::Frame>> FramedWebSocketStream::next() { return receive(std::nullopt); }

asio::awaitable<Result<FramedWebSocketStream::Frame>> FramedWebSocketStream::next_timeout(std::uint64_t timeout_ms) {
    return receive(timeout_ms);
}

asio::awaitable<Result<FramedWebSocketStream::Frame>> FramedWebSocketStream::receive(
    std::optional<std::uint64_t> timeout_ms) {
    const StatePtr state = state_;
    std::optional<Clock::time_point> deadline;
    if (timeout_ms) deadline = deadline_after(*timeout_ms);
    for (;;) {
        if (state->ended) co_return Frame{};
        // A read that completed before a send closed the connection is still delivered.
        if (!state->read_done) {
            if (state->closed) co_return Frame{};
            // Taken before a read starts: a read may take what is on the socket at once.
            const std::uint64_t waiting_end = state->ws->next_layer().waiting_input_end();
            if (!state->reading) start_read(state);
            if (!co_await wait_for(state, state->read_done, deadline, waiting_end)) {
                co_return Frame{};  // the deadline passed; the read stays pending for the next call
            }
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
    const StatePtr state = state_;
    std::optional<Clock::time_point> deadline;
    if (send_timeout_ms_ != 0) deadline = deadline_after(send_timeout_ms_);
    // A write left running by a send its caller gave up on goes out first, within this send's
    // deadline; when that passes, this message is not started and the connection stays as it is.
    if (const auto running = state->write; running && !running->done) {
        if (!co_await wait_for_write(state, *running, deadline)) co_return Error(std::string(async::kDeadlineElapsed));
    }
    if (state->closed) co_return Error("Trying to work with closed connection");
    const auto write = std::make_shared<WriteState>();
    state->write = write;
    state->ws->binary(true);
    state->ws->async_write(asio::buffer(*body), [state, write, body](const ErrorCode& ec, std::size_t) {
        write->done = true;
        write->ec = ec;
        state->signal.wake();
    });
    if (!co_await wait_for_write(state, *write, deadline)) {
        // A cut-short message cannot be resumed, so the connection is closed. The write's
        // handler keeps the state and the body until it runs.
        state->close();
        co_return Error(std::string(async::kDeadlineElapsed));
    }
    if (write->ec) co_return Error(write->ec.message());
    co_return ok();
}

asio::awaitable<Result<FramedWebSocketStream>> connect_websocket(std::string url, std::uint64_t ms) {
    const auto cached = tls::cached_tls_type(url);
    const auto accept = tls::cached_accept_invalid_cert(url);
    AttemptSpec spec{url, ms, cached.value_or(TlsType::LibraryTls), accept, accept, cached.has_value()};
    auto connected = co_await connect_attempt(std::move(spec));
    if (!connected) co_return connected.error();
    ErrorCode ec;
    auto peer = (*connected)->next_layer().socket().remote_endpoint(ec);
    if (ec) co_return qel::tcp::error_from(ec);
    auto state = std::make_shared<FramedWebSocketStreamState>(std::move(*connected));
    co_return FramedWebSocketStream(std::move(state), peer, ms);
}

}  // namespace qel::websocket
