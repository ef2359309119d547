// Proxy handshakes: resolving the proxy, the deadline-bounded connection to it, the HTTP CONNECT
// exchange with its buffered tunnel stream and response-header parser of our own (the header
// needs only a status line and a bounded count of header lines checked), and a SOCKS5 client.
#include "proxy/handshake.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "lib/async.hpp"
#include "lib/log.hpp"
#include "lib/log_targets.hpp"
#include "lib/utf8_text.hpp"

namespace qel::proxy {

namespace asio = boost::asio;
using qel::async::kAwait;
using qel::async::deadline_after;

using Clock = std::chrono::steady_clock;

namespace {

// Wraps a raw errno value in the system category so that failures of the direct socket calls get
// their text the same way as Asio's own errors. Callers pass errno before another call can change
// it.
Error os_error(int code) { return tcp::error_from(boost::system::error_code(code, boost::system::system_category())); }

// An unsigned 16-bit decimal with an optional leading "+"; none for anything else.
std::optional<std::uint16_t> read_port(std::string_view text) {
    // from_chars takes no plus sign, so one is dropped here: "+80" gives 80, while "++80" and a
    // lone "+" give none.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint16_t port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // Both checks are needed: 65536 sets the out-of-range error, while "80x" parses without an
    // error but stops short of the end.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return port;
}

// The buffered stream a CONNECT tunnel runs over: reads are served from the read buffer first,
// writes collect in the write buffer until flushed.
class TunnelStream final : public qel::tcp::ByteStream {
public:
    // The read buffer is created at full size because reads fill it as a block, with pos_ and
    // filled_ marking the live part. The write buffer grows by insertion, so it only gets its
    // capacity reserved.
    explicit TunnelStream(std::unique_ptr<qel::tcp::ByteStream> inner)
        : inner_(std::move(inner)), read_(kTunnelBufferSize, 0) {
        write_.reserve(kTunnelBufferSize);
    }

    // Appends bytes up to and including the next LF to `line`, refilling the read buffer in
    // whole chunks; stops early once `line` passes `limit` without a LF. Returns the count
    // appended, 0 at the end of input.
    asio::awaitable<Result<std::size_t>> read_line(std::string& line, std::size_t limit) {
        std::size_t appended = 0;
        for (;;) {
            if (pos_ == filled_) {
                // Every buffered byte has been consumed at this point, so refilling from the start
                // overwrites nothing unread.
                auto n = co_await inner_->read_some(std::span<std::uint8_t>(read_.data(), read_.size()));
                if (!n) co_return std::move(n).error();
                pos_ = 0;
                filled_ = *n;
                // An end of input in the middle of a line still returns the count of the partial
                // line; the next call then returns 0.
                if (*n == 0) co_return appended;
            }
            const auto* begin = read_.data() + pos_;
            const auto* lf = static_cast<const std::uint8_t*>(std::memchr(begin, '\n', filled_ - pos_));
            const std::size_t take = lf != nullptr ? static_cast<std::size_t>(lf - begin) + 1 : filled_ - pos_;
            line.append(reinterpret_cast<const char*>(begin), take);
            // Bytes after the LF stay in the buffer, where read_some finds them later. This is how
            // tunnel data that arrives in the same chunk as the proxy's header survives.
            pos_ += take;
            appended += take;
            // The limit is compared with the whole string, not with this call's share, so a caller
            // that keeps appending to one string gets a limit on the total. The check comes after
            // a chunk is appended, so a line without LF can overshoot: with a limit of 4096, a
            // first chunk of 8192 bytes is appended in full.
            if (lf != nullptr || line.size() > limit) co_return appended;
        }
    }

    // Does at most one read on the inner stream and none while buffered bytes remain, so a caller
    // may get fewer bytes than it asked for even when more are on the way.
    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
        if (buffer.empty()) co_return std::size_t{0};
        if (pos_ == filled_) {
            // Large reads bypass the empty buffer.
            if (buffer.size() >= read_.size()) co_return co_await inner_->read_some(buffer);
            auto n = co_await inner_->read_some(std::span<std::uint8_t>(read_.data(), read_.size()));
            // On failure pos_ and filled_ keep their equal values, so the buffer still counts as
            // empty.
            if (!n) co_return n;
            pos_ = 0;
            filled_ = *n;
            if (*n == 0) co_return std::size_t{0};
        }
        const std::size_t take = std::min(buffer.size(), filled_ - pos_);
        std::memcpy(buffer.data(), read_.data() + pos_, take);
        pos_ += take;
        co_return take;
    }

    asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> bytes) override {
        // Older bytes must leave before newer ones that don't fit beside them. With 8000 bytes
        // waiting, a write of 300 would make 8300, over 8192, so the 8000 are drained first and
        // the 300 are then buffered.
        if (write_.size() + bytes.size() > kTunnelBufferSize) {
            if (auto flushed = co_await drain(); !flushed) co_return flushed.error();
        }
        // A block this large skips the buffer. Order holds because the buffer is empty here: any
        // waiting byte would have pushed the sum over the limit and caused a drain, and a write of
        // exactly 8192 passes that check undrained only when nothing was waiting. The inner stream
        // may accept just part of the block, so the returned count matters.
        if (bytes.size() >= kTunnelBufferSize) co_return co_await inner_->write_some(bytes);
        write_.insert(write_.end(), bytes.begin(), bytes.end());
        co_return bytes.size();
    }

    // Draining only hands the bytes to the inner stream, which may hold a buffer of its own, so
    // its flush has to follow.
    asio::awaitable<Result<void>> flush() override {
        if (auto drained = co_await drain(); !drained) co_return drained;
        co_return co_await inner_->flush();
    }

    // Buffered bytes go out before the inner stream is shut down; if that fails, the inner
    // shutdown is not attempted and the error is returned.
    asio::awaitable<Result<void>> shutdown() override {
        if (auto drained = co_await drain(); !drained) co_return drained;
        co_return co_await inner_->shutdown();
    }

private:
    // Writes the whole write buffer to the connection; what was written leaves the buffer even
    // when a later write fails.
    asio::awaitable<Result<void>> drain() {
        std::size_t done = 0;
        Result<void> outcome;
        while (done < write_.size()) {
            auto n = co_await inner_->write_some(std::span<const std::uint8_t>(write_.data() + done, write_.size() - done));
            if (!n) {
                outcome = std::move(n).error();
                break;
            }
            // A write that accepts nothing becomes an error, since the loop would otherwise spin
            // without progress.
            if (*n == 0) {
                outcome = Error(std::string(qel::tcp::kWriteZero));
                break;
            }
            done += *n;
        }
        // Runs after success and failure alike. If 5000 of 8000 bytes went out before an error,
        // the last 3000 stay, so a later drain neither repeats nor skips bytes.
        write_.erase(write_.begin(), write_.begin() + static_cast<std::ptrdiff_t>(done));
        co_return outcome;
    }

    // Owned by the tunnel, so destroying the tunnel, as on a failed handshake, releases the
    // connection too.
    std::unique_ptr<qel::tcp::ByteStream> inner_;
    std::vector<std::uint8_t> read_;
    // The unread bytes are those from pos_ up to filled_; equal values mean the buffer is empty.
    std::size_t pos_ = 0;
    std::size_t filled_ = 0;
    // Accepted by write_some but not yet handed to the inner stream. It holds at most
    // kTunnelBufferSize bytes, so the reserved capacity is enough.
    std::vector<std::uint8_t> write_;
};

// Stream errors carry just a text here, so they all get the general I/O code and keep their
// message.
ProxyError io_error(const Error& e) { return ProxyError::io(std::make_error_code(std::errc::io_error), e.text); }

// Loops over partial writes and then flushes. The flush is what sends a handshake message over a
// buffering stream such as TunnelStream; without it the peer would see nothing and the following
// read would wait for an answer that can't come.
asio::awaitable<Result<void>> write_all(qel::tcp::ByteStream& stream, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        auto n = co_await stream.write_some(bytes);
        if (!n) co_return std::move(n).error();
        if (*n == 0) co_return Error(std::string(qel::tcp::kWriteZero));
        bytes = bytes.subspan(*n);
    }
    co_return co_await stream.flush();
}

// Loops until the span is full and asks for no byte beyond it, so whatever follows a handshake
// message stays in the stream. An empty span succeeds without reading.
asio::awaitable<Result<void>> read_exact(qel::tcp::ByteStream& stream, std::span<std::uint8_t> out) {
    while (!out.empty()) {
        auto n = co_await stream.read_some(out);
        if (!n) co_return std::move(n).error();
        if (*n == 0) co_return Error("unexpected end of file");
        out = out.subspan(*n);
    }
    co_return ok();
}

// ---- HTTP/1.x response header ----

bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 folds upper case onto lower case: 'A' (0x41) becomes 0x61. The neighbours
    // '@' and '[' become 0x60 and 0x7B, which lie just outside the range.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Takes tab, space, visible ASCII and bytes from 0x80 up; other control characters and DEL are
// refused.
bool is_value_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

// Consumes a line ending (CR LF or LF) at `i`; false when there is none.
bool take_newline(std::string_view s, std::size_t& i, bool& bad) {
    if (i < s.size() && s[i] == '\r') {
        if (i + 1 >= s.size() || s[i + 1] != '\n') {
            bad = true;
            return false;
        }
        i += 2;
        return true;
    }
    if (i < s.size() && s[i] == '\n') {
        ++i;
        return true;
    }
    return false;
}

// SOCKS5 reply codes as texts.
std::string socks_reply_text(std::uint8_t code) {
    switch (code) {
        case 1: return "general SOCKS server failure";
        case 2: return "connection not allowed by ruleset";
        case 3: return "network unreachable";
        case 4: return "host unreachable";
        case 5: return "connection refused";
        case 6: return "TTL expired";
        case 7: return "command not supported";
        case 8: return "address type not supported";
        // Unassigned codes keep their number in the text so that it can still be found in a log.
        default: return "unknown SOCKS5 reply " + std::to_string(code);
    }
}

// SOCKS5 protocol constants.
constexpr std::uint8_t kSocksVersion = 5;
// The user name and password exchange has its own version number, separate from the SOCKS version
// that starts the other messages.
constexpr std::uint8_t kAuthVersion = 1;
constexpr std::uint8_t kMethodNone = 0;
constexpr std::uint8_t kMethodPassword = 2;
// The proxy's answer when it accepts none of the offered methods.
constexpr std::uint8_t kMethodRefused = 0xFF;
constexpr std::uint8_t kCommandConnect = 1;
constexpr std::uint8_t kAtypV4 = 1;
constexpr std::uint8_t kAtypDomain = 3;
constexpr std::uint8_t kAtypV6 = 4;
// User name and password lengths travel in one byte.
constexpr std::size_t kMaxAuthField = 255;

}  // namespace

// An IPv4 address occupies the first four bytes of the address array, an IPv6 address all sixteen.
tcp::Endpoint to_endpoint(const IpSocketAddress& addr) {
    if (addr.v6) return {asio::ip::address_v6(addr.ip), addr.port};
    asio::ip::address_v4::bytes_type b{addr.ip[0], addr.ip[1], addr.ip[2], addr.ip[3]};
    return {asio::ip::address_v4(b), addr.port};
}

ProxyResult<tcp::Endpoint> resolve_host_port(std::string_view text, std::uint16_t default_port) {
    std::string_view host = text;
    std::optional<std::string_view> port_text;
    // Brackets keep the colons of an IPv6 literal apart from the port separator: "[::1]:8080"
    // gives host "::1" and port text "8080". Without brackets the first colon splits the text, so
    // an IPv6 literal has to be bracketed.
    if (text.starts_with('[') && text.find(']') != std::string_view::npos) {
        const std::size_t close = text.find(']');
        host = text.substr(1, close - 1);
        if (close + 1 < text.size() && text[close + 1] == ':') port_text = text.substr(close + 2);
    } else if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    std::uint16_t port = default_port;
    if (port_text) {
        // A port that can't be read is not an error: "host:" and "host:99999" both keep the
        // default port.
        if (auto p = read_port(*port_text)) port = *p;
    }
    const std::string host_text(host);
    boost::system::error_code bad;
    const auto literal = asio::ip::make_address(host_text, bad);
    // A literal address returns here, before the blocking lookup.
    if (!bad) return tcp::Endpoint(literal, port);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver may list each address several times, once for each kind
    // of socket.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host_text.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
        // For this code the real reason is in errno, which has to be read before another library
        // call replaces it. The other codes have their own texts from gai_strerror.
        if (rc == EAI_SYSTEM) return ProxyError::io(std::error_code(errno, std::system_category()));
        return ProxyError::io(std::make_error_code(std::errc::io_error),
                              std::string("failed to lookup address information: ") + ::gai_strerror(rc));
    }
    // Releases the list on every way out of the loop. It is set up after the failure check because
    // a failed lookup gives no list to free.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if (auto addr = IpSocketAddress::from_sockaddr(a->ai_addr)) {
            // The lookup was given no service, so the addresses it returns have no port of their
            // own. The first address that converts wins, in the resolver's order.
            addr->port = port;
            return to_endpoint(*addr);
        }
    }
    // Reached when the lookup succeeded but no entry could be converted to an address.
    return ProxyError::address_resolution_failed(std::string(text));
}

ProxyResult<tcp::Endpoint> resolve_proxy_address(const ProxyEndpoint& endpoint) {
    TW_TRACE(log::target::proxy, "Resolving socket address");
    switch (endpoint.scheme()) {
        // A SOCKS5 setting already holds a numeric address, so this case does no lookup and can't
        // block.
        case ProxyScheme::Socks5: return to_endpoint(std::get<Socks5Proxy>(endpoint.kind).proxy_addr);
        case ProxyScheme::Http: return resolve_host_port(std::get<HttpProxy>(endpoint.kind).proxy_target, kHttpProxyPort);
        case ProxyScheme::Https:
            return resolve_host_port(std::get<HttpsProxy>(endpoint.kind).proxy_target, kHttpsProxyPort);
    }
    return ProxyError::address_resolution_failed("");
}

// Calls connect directly and then waits for the socket to become writable, racing that wait
// against a timer. The socket has to be non-blocking: on a blocking one the connect call would
// hold the thread and the deadline could not act.
asio::awaitable<Result<asio::ip::tcp::socket>> connect_to_proxy(tcp::Endpoint proxy, tcp::Endpoint bind,
                                                      ProxyEndpoint endpoint) {
    auto executor = co_await asio::this_coro::executor;
    auto socket = qel::tcp::create_bound_socket(executor, bind);
    if (!socket) co_return std::move(socket).error();
    // The time runs from here and covers just the TCP connection, not the handshake that follows.
    const auto deadline = deadline_after(endpoint.ms_timeout);
    const int fd = socket->native_handle();
    if (::connect(fd, proxy.data(), static_cast<socklen_t>(proxy.size())) != 0) {
        const int code = errno;
        if (code != EINPROGRESS) co_return os_error(code);  // the socket closes with it
        asio::steady_timer timer(executor, deadline);
        for (;;) {
            // The connect is looked at before the deadline: an established connection wins.
            pollfd p{fd, POLLOUT, 0};
            // The zero timeout makes this a glance at the socket's state, so the executor's thread
            // isn't held up.
            if (::poll(&p, 1, 0) > 0) {
                int so_error = 0;
                socklen_t len = sizeof so_error;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) co_return os_error(errno);
                // A socket also becomes ready when its connection attempt fails, so readiness
                // proves nothing by itself; SO_ERROR tells a refused connection from an
                // established one.
                if (so_error != 0) co_return os_error(so_error);
                break;
            }
            // Once the time is up the loop ends here. Otherwise it waits for the socket or the
            // timer, whichever comes first, and ignores which one it was: the next round examines
            // the socket and the clock again.
            if (Clock::now() >= deadline) co_return Error(std::string(async::kDeadlineElapsed));
            using namespace asio::experimental::awaitable_operators;
            (void)co_await (socket->async_wait(asio::ip::tcp::socket::wait_write, kAwait) || timer.async_wait(kAwait));
        }
    }
    boost::system::error_code ignored;
    socket->set_option(asio::ip::tcp::no_delay(true), ignored);  // a failure is ignored
    co_return std::move(*socket);
}

// Walks the text once with the index `i`. A text that breaks the grammar gives a fault, while one
// that merely ends too early gives a status without a code. Header names and values are checked
// but not kept.
ProxyResult<ParsedStatus> parse_response_header(std::string_view s) {
    std::size_t i = 0;
    // Empty lines before the status line are skipped.
    for (bool bad = false;;) {
        if (!take_newline(s, i, bad)) {
            if (bad) return ProxyError::http_parse(HttpParseFault::NewLine);
            break;
        }
    }
    // A text of empty lines alone ends here, for instance a bare CR LF CR LF, which
    // http_proxy_connect then reports as a missing status code.
    if (i == s.size()) return ParsedStatus{};  // no status line yet
    constexpr std::string_view kVersionPrefix = "HTTP/1.";
    // Accepts "HTTP/1.0" and "HTTP/1.1". The length test comes before the version digit is read,
    // so a text ending right after "HTTP/1." is a version fault.
    if (s.substr(i, kVersionPrefix.size()) != kVersionPrefix || i + kVersionPrefix.size() >= s.size() ||
        (s[i + kVersionPrefix.size()] != '0' && s[i + kVersionPrefix.size()] != '1')) {
        return ProxyError::http_parse(HttpParseFault::Version);
    }
    i += kVersionPrefix.size() + 1;
    if (i >= s.size() || s[i] != ' ') return ProxyError::http_parse(HttpParseFault::Status);
    ++i;
    if (i + 3 > s.size()) return ProxyError::http_parse(HttpParseFault::Status);
    std::uint16_t code = 0;
    for (std::size_t k = 0; k < 3; ++k) {
        const char c = s[i + k];
        if (c < '0' || c > '9') return ProxyError::http_parse(HttpParseFault::Status);
        // Builds the number digit by digit: "200" goes 2, 20, 200. Three digits can't exceed 999,
        // so the 16-bit value doesn't overflow.
        code = static_cast<std::uint16_t>(code * 10 + (c - '0'));
    }
    i += 3;
    // A text that stops inside the status line or a header line is incomplete: no status yet.
    constexpr ParsedStatus kIncomplete{};
    bool bad = false;
    // The reason phrase is optional: "HTTP/1.1 200" may be followed directly by the line ending.
    // Anything else must start with a space, so a fourth digit, as in "2000", is a status fault.
    if (!take_newline(s, i, bad)) {
        if (bad) return ProxyError::http_parse(HttpParseFault::NewLine);
        if (i == s.size()) return kIncomplete;
        if (s[i] != ' ') return ProxyError::http_parse(HttpParseFault::Status);
        ++i;
        while (i < s.size() && s[i] != '\r' && s[i] != '\n') {
            const auto c = static_cast<unsigned char>(s[i]);
            if (!(c == '\t' || c == ' ' || (c > 0x20 && c != 0x7F))) return ProxyError::http_parse(HttpParseFault::Status);
            ++i;
        }
        if (i == s.size()) return kIncomplete;
        // The loop stopped at a CR or LF, so a failure here can only be a CR without its LF.
        if (!take_newline(s, i, bad)) return ProxyError::http_parse(HttpParseFault::NewLine);
    }
    std::size_t headers = 0;
    for (;;) {
        if (take_newline(s, i, bad)) break;  // the empty line ends the header
        if (bad) return ProxyError::http_parse(HttpParseFault::NewLine);
        if (i == s.size()) return kIncomplete;
        // The check follows the one for the empty line, so exactly 16 header lines pass and the
        // start of a seventeenth is refused.
        if (headers == kMaxResponseHeaders) return ProxyError::http_parse(HttpParseFault::TooManyHeaders);
        const std::size_t name_start = i;
        while (i < s.size() && is_token_char(static_cast<unsigned char>(s[i]))) ++i;
        if (i == s.size()) return kIncomplete;
        // The colon must directly follow the name, so "Name : x" is refused. A line starting with
        // a space has an empty name and is refused too, which rules out folded continuation lines.
        if (i == name_start || s[i] != ':') return ProxyError::http_parse(HttpParseFault::HeaderName);
        ++i;
        while (i < s.size() && s[i] != '\r' && s[i] != '\n') {
            if (!is_value_char(static_cast<unsigned char>(s[i]))) return ProxyError::http_parse(HttpParseFault::HeaderValue);
            ++i;
        }
        // The value loop stops at a CR, an LF or the end of the text, so what remains is either a
        // stray CR or an incomplete header.
        if (!take_newline(s, i, bad)) {
            if (bad) return ProxyError::http_parse(HttpParseFault::NewLine);
            return kIncomplete;
        }
        ++headers;
    }
    return ParsedStatus{code};
}

asio::awaitable<ProxyResult<std::unique_ptr<qel::tcp::ByteStream>>> http_proxy_connect(
    std::unique_ptr<qel::tcp::ByteStream> connection, ProxyEndpoint endpoint, ProxyTarget destination) {
    // The tunnel wraps the connection before the first byte is exchanged, because reading lines
    // can pull in data from beyond the header, and the same buffer must later serve it to the
    // tunnel's user.
    auto tunnel = std::make_unique<TunnelStream>(std::move(connection));
    const auto [host, port] = target_host_port(destination);
    const std::string request = http_connect_request(endpoint, host, port);
    auto written = co_await write_all(
        *tunnel, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
    if (!written) co_return io_error(written.error());

    std::string header;
    for (;;) {
        // Marks where the new line starts, so the UTF-8 check covers that line alone; earlier
        // lines have already passed it.
        const std::size_t line_start = header.size();
        auto n = co_await tunnel->read_line(header, kMaxResponseHeaderLength);
        if (!n) co_return io_error(n.error());
        // A line cut short at the length limit may end inside a character: the limit reports it.
        const bool cut_short = header.size() > kMaxResponseHeaderLength && !header.ends_with('\n');
        if (!cut_short && !utf8::is_valid(std::string_view(header).substr(line_start))) {
            co_return ProxyError::io(std::make_error_code(std::errc::illegal_byte_sequence), std::string(kInvalidUtf8));
        }
        // Zero means the input ended with nothing further appended. A partial last line passes
        // this test once, and the next round then ends here.
        if (*n == 0) co_return ProxyError::end_of_file();
        // Counts the header collected so far, line endings included: 4096 bytes pass and 4097
        // fail, even when the last line is complete.
        if (header.size() > kMaxResponseHeaderLength) co_return ProxyError::maximum_response_header_length(header.size());
        // The loop ends only on CR LF CR LF. The parser also accepts bare LF endings, but an empty
        // line made of a bare LF doesn't stop the reading.
        if (header.size() >= 4 && header.ends_with("\r\n\r\n")) break;
    }
    auto parsed = parse_response_header(header);
    if (!parsed) co_return std::move(parsed).error();
    if (!parsed->code) co_return ProxyError::no_http_code();
    // Exactly 200 opens the tunnel; other success codes such as 204 are reported as errors too.
    if (*parsed->code != 200) co_return ProxyError::http_code(*parsed->code);
    co_return std::unique_ptr<qel::tcp::ByteStream>(std::move(tunnel));
}

asio::awaitable<TunnelResult> socks5_connect(std::unique_ptr<qel::tcp::ByteStream> connection,
                                             ProxyTarget destination, std::optional<ProxyAuth> auth) {
    auto& stream = *connection;
    // Checked before anything is sent. Each length is cast to one byte further down, so 256 would
    // turn into 0 and the proxy would misread the rest of the message.
    if (auth && (auth->username.size() > kMaxAuthField || auth->password.size() > kMaxAuthField)) {
        co_return Error("invalid authentication values");
    }
    // Method selection: no authentication, and user name/password when we hold credentials.
    std::vector<std::uint8_t> greeting{kSocksVersion};
    if (auth) {
        // The first number is the count of methods that follow: two here, one in the branch
        // without credentials.
        greeting.insert(greeting.end(), {2, kMethodNone, kMethodPassword});
    } else {
        greeting.insert(greeting.end(), {1, kMethodNone});
    }
    if (auto w = co_await write_all(stream, greeting); !w) co_return w.error();
    std::array<std::uint8_t, 2> choice{};
    if (auto r = co_await read_exact(stream, choice); !r) co_return r.error();
    if (choice[0] != kSocksVersion) co_return Error("invalid response version");
    if (choice[1] == kMethodRefused) co_return Error("no acceptable auth methods");
    // Credentials go out only when the proxy picks this method. If it picks "no authentication",
    // they stay unsent; if it picks the password method without our having offered it, the branch
    // below rejects the answer.
    if (choice[1] == kMethodPassword && auth) {
        // Each field is preceded by its length: user "ab" with password "xyz" gives 1, 2, 'a',
        // 'b', 3, 'x', 'y', 'z'.
        std::vector<std::uint8_t> login{kAuthVersion, static_cast<std::uint8_t>(auth->username.size())};
        login.insert(login.end(), auth->username.begin(), auth->username.end());
        login.push_back(static_cast<std::uint8_t>(auth->password.size()));
        login.insert(login.end(), auth->password.begin(), auth->password.end());
        auto w = co_await write_all(stream, login);
        if (!w) co_return w.error();
        std::array<std::uint8_t, 2> status{};
        if (auto r = co_await read_exact(stream, status); !r) co_return r.error();
        if (status[0] != kAuthVersion) co_return Error("invalid authentication version");
        if (status[1] != 0) co_return Error("password authentication failed");
    } else if (choice[1] != kMethodNone) {
        co_return Error("unknown auth method");
    }

    // Version, command and a reserved zero byte; the address type, address and port are appended
    // below.
    std::vector<std::uint8_t> request{kSocksVersion, kCommandConnect, 0};
    std::uint16_t port = 0;
    if (const auto* ip = std::get_if<IpSocketAddress>(&destination.value)) {
        request.push_back(ip->v6 ? kAtypV6 : kAtypV4);
        request.insert(request.end(), ip->ip.begin(), ip->ip.begin() + (ip->v6 ? 16 : 4));
        port = ip->port;
    } else {
        const auto& named = std::get<TargetHost>(destination.value);
        // The name goes to the proxy unresolved, as a length byte followed by its characters
        // without a terminator.
        request.push_back(kAtypDomain);
        request.push_back(static_cast<std::uint8_t>(named.host.size()));
        request.insert(request.end(), named.host.begin(), named.host.end());
        port = named.port;
    }
    // The port travels high byte first: 443 is 0x01BB and goes out as 1, 187.
    request.push_back(static_cast<std::uint8_t>(port >> 8));
    request.push_back(static_cast<std::uint8_t>(port & 0xFF));
    if (auto w = co_await write_all(stream, request); !w) co_return w.error();

    // These four bytes come before an address whose length depends on the fourth, so they are read
    // on their own.
    std::array<std::uint8_t, 4> reply{};
    if (auto r = co_await read_exact(stream, reply); !r) co_return r.error();
    if (reply[0] != kSocksVersion) co_return Error("invalid response version");
    // Checked before the address is read, so a refusal is reported even if the proxy sends nothing
    // after these four bytes.
    if (reply[1] != 0) co_return Error(socks_reply_text(reply[1]));
    if (reply[2] != 0) co_return Error("invalid reserved byte");
    std::size_t rest = 0;
    switch (reply[3]) {
        case kAtypV4: rest = 4; break;
        case kAtypV6: rest = 16; break;
        // A domain address starts with its own length byte, which must be read first to learn how
        // many bytes remain.
        case kAtypDomain: {
            std::array<std::uint8_t, 1> len{};
            if (auto r = co_await read_exact(stream, len); !r) co_return r.error();
            rest = len[0];
            break;
        }
        default: co_return Error("unknown address type");
    }
    // The contents are not used, but they have to be read: left in the stream, they would show up
    // as the first bytes of tunnel data. An IPv4 reply takes 4 + 2 = 6 bytes.
    std::vector<std::uint8_t> bound(rest + 2);  // address and port of the proxy's own end
    if (auto r = co_await read_exact(stream, bound); !r) co_return r.error();
    co_return std::move(connection);
}

Result<ProxyTarget> parse_target_text(std::string_view text) {
    // A scoped IPv6 literal ("%" zone) would lose its zone in the target, and a NUL would cut
    // the address short: such texts are left to the proxy as names.
    const bool plain_literal = text.find_first_of(std::string_view("%\0", 2)) == std::string_view::npos;
    if (auto address = plain_literal ? qel::tcp::parse_socket_address(text) : std::nullopt) {
        const auto& a = address->address();
        if (a.is_v6()) return ProxyTarget::address(IpSocketAddress::v6_address(a.to_v6().to_bytes(), address->port()));
        return ProxyTarget::address(IpSocketAddress::v4_address(a.to_v4().to_bytes(), address->port()));
    }
    // Splits at the last colon, whereas resolve_host_port splits unbracketed text at the first.
    // The port is required here: a missing or unreadable one is an error and no default steps in.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return Error(std::string(kInvalidAddressFormat));
    const auto port = read_port(text.substr(colon + 1));
    if (!port) return Error(std::string(kInvalidAddressFormat));
    auto target = ProxyTarget::host(std::string(text.substr(0, colon)), *port);
    if (!target) return Error(std::string(kOverlongDomain));
    return *target;
}

}  // namespace qel::proxy
