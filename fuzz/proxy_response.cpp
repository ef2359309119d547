// Fuzzes what the proxy handshakes read from a proxy. The input is used four ways:
// - as a response header for its parser: a status code is only found behind an HTTP/1.0 or
//   HTTP/1.1 status line;
// - as a tunnel-target text: an address target reads back the same from its own host and port
//   text, and names stay within their limit;
// - as everything an HTTP proxy answers to CONNECT, served in pieces, with and without
//   credentials: the request written is the CONNECT request spelt out below; the tunnel opens
//   exactly when the header up to its first CR LF CR LF is within the limit, valid UTF-8, and,
//   by a model of its own of the status line and header lines, names HTTP/1.0 or HTTP/1.1,
//   status 200 and at most 16 header lines; then the tunnel gives the bytes after that header
//   unchanged. Other answers fail with the error the model names;
// - as everything a SOCKS5 proxy answers, with and without credentials: the tunnel opens
//   exactly when the bytes are a method choice we offered, an accepted login when one was
//   asked for, and a success reply with an address, and then the tunnel gives the bytes after
//   the reply unchanged.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz_check.hpp"
#include "lib/utf8_text.hpp"
#include "proxy/handshake.hpp"

namespace {

using fuzz::check;
namespace asio = boost::asio;
namespace proxy = qel::proxy;

// A proxy's side of a connection: serves the script in pieces of a fixed size and keeps what
// the handshake writes. Shared, so the test still sees it once the tunnel owns the stream.
struct Wire {
    std::string script;
    std::size_t served = 0;
    std::size_t piece = 1;
    std::string written;
};

class ScriptedStream final : public qel::tcp::ByteStream {
public:
    explicit ScriptedStream(std::shared_ptr<Wire> wire) : wire_(std::move(wire)) {}

    asio::awaitable<qel::Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
        Wire& w = *wire_;
        const std::size_t n = std::min({buffer.size(), w.piece, w.script.size() - w.served});
        std::copy_n(w.script.data() + w.served, n, buffer.data());
        w.served += n;
        co_return n;
    }
    asio::awaitable<qel::Result<std::size_t>> write_some(std::span<const std::uint8_t> bytes) override {
        wire_->written.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        co_return bytes.size();
    }
    asio::awaitable<qel::Result<void>> flush() override { co_return qel::ok(); }
    asio::awaitable<qel::Result<void>> shutdown() override { co_return qel::ok(); }

private:
    std::shared_ptr<Wire> wire_;
};

template <class T>
asio::awaitable<void> keep(asio::awaitable<T> handshake, std::optional<T>& into) {
    into.emplace(co_await std::move(handshake));
}

// Runs a handshake to its end; none of them waits for anything but the scripted stream.
template <class T>
T run(asio::awaitable<T> handshake) {
    asio::io_context context;
    std::optional<T> outcome;
    asio::co_spawn(context, keep(std::move(handshake), outcome), [](std::exception_ptr error) {
        check(error == nullptr);
    });
    context.run();
    check(outcome.has_value());
    return std::move(*outcome);
}

// Everything a tunnel still gives until its end.
std::string drain(qel::tcp::ByteStream& tunnel) {
    std::string out;
    return run([](qel::tcp::ByteStream& t, std::string& into) -> asio::awaitable<std::string> {
        std::array<std::uint8_t, 100> buffer{};
        for (;;) {
            auto n = co_await t.read_some(buffer);
            check(n.ok());
            if (*n == 0) co_return into;
            into.append(reinterpret_cast<const char*>(buffer.data()), *n);
        }
    }(tunnel, out));
}

std::shared_ptr<Wire> wire_for(std::string_view script) {
    auto wire = std::make_shared<Wire>();
    wire->script = std::string(script);
    wire->piece = 1 + script.size() % 13;
    return wire;
}

proxy::ProxyTarget destination() { return *proxy::ProxyTarget::host("tunnel.invalid", 443); }

void check_parsers(std::string_view text) {
    const auto parsed = proxy::parse_response_header(text);
    if (parsed.ok() && parsed->code) {
        const std::size_t start = text.find_first_not_of("\r\n");
        check(start != std::string_view::npos);
        const std::string_view line = text.substr(start);
        check(line.starts_with("HTTP/1.0 ") || line.starts_with("HTTP/1.1 "));
        check(*parsed->code <= 999);
    }
    const auto target = proxy::parse_target_text(text);
    if (target.ok()) {
        const auto [host, port] = proxy::target_host_port(*target);
        if (std::holds_alternative<proxy::IpSocketAddress>(target->value)) {
            const auto again = proxy::parse_target_text(host + ":" + std::to_string(port));
            check(again.ok() && *again == *target);
        } else {
            check(host.size() <= proxy::kMaxTargetHostLength);
        }
    }
}

// The limits of a proxy's answer, as the model knows them: its header is at most 4096 bytes
// long and holds at most 16 header lines.
constexpr std::size_t kHeaderBytes = 4096;
constexpr std::size_t kHeaderLines = 16;

// What the HTTP model expects of a header: the tunnel opens, the proxy answered another status
// code, it sent no status line at all, or the parser must find a fault (`fault` holds its
// description when the model knows which one).
struct HttpAnswer {
    enum Kind { Opens, OtherCode, NoCode, Fault } kind = Fault;
    unsigned code = 0;
    std::string_view fault;
};

// Characters of a reason phrase and of a header value: tab and every byte from space up,
// except DEL (bytes of multi-byte characters included).
bool is_text_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

bool is_name_char(unsigned char c) {
    return std::isalnum(c) != 0 || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool all_of(std::string_view s, bool (*pred)(unsigned char)) {
    return std::all_of(s.begin(), s.end(), [&](char c) { return pred(static_cast<unsigned char>(c)); });
}

// The header as lines, read one by one as far as the model needs them: each ends with LF, an
// optional CR before it is part of the ending, and a CR anywhere else is a broken line ending.
class Lines {
public:
    explicit Lines(std::string_view text) : text_(text) {}
    bool at_end() const { return at_ == text_.size(); }
    // The next line without its ending; none when it holds a stray CR.
    std::optional<std::string_view> next() {
        const std::size_t lf = text_.find('\n', at_);
        std::string_view line = text_.substr(at_, lf - at_);
        at_ = lf == std::string_view::npos ? text_.size() : lf + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.find('\r') != std::string_view::npos) return std::nullopt;
        return line;
    }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

HttpAnswer model_header(std::string_view header) {
    Lines lines(header);
    // Empty lines before the status line are skipped.
    std::optional<std::string_view> status;
    do {
        if (lines.at_end()) return {HttpAnswer::NoCode, 0, {}};
        status = lines.next();
        if (!status) return {};
    } while (status->empty());
    // The status line: "HTTP/1.0" or "HTTP/1.1", a space, three digits, then nothing or a space
    // and a reason phrase.
    if (!status->starts_with("HTTP/1.0") && !status->starts_with("HTTP/1.1")) {
        return {HttpAnswer::Fault, 0, "invalid HTTP version"};
    }
    const auto digit = [](unsigned char c) { return std::isdigit(c) != 0; };
    if (status->size() < 12 || (*status)[8] != ' ' || !all_of(status->substr(9, 3), digit)) return {};
    if (status->size() > 12 && ((*status)[12] != ' ' || !all_of(status->substr(13), is_text_char))) return {};
    const unsigned code = static_cast<unsigned>(std::stoul(std::string(status->substr(9, 3))));
    // Header lines "name:value" up to the first empty line; what follows it is not looked at.
    for (std::size_t headers = 0;; ++headers) {
        const std::optional<std::string_view> line = lines.next();
        if (!line) return {};
        if (line->empty()) break;
        if (headers == kHeaderLines) return {HttpAnswer::Fault, 0, "too many headers"};
        const std::size_t colon = line->find(':');
        if (colon == 0 || colon == std::string_view::npos || !all_of(line->substr(0, colon), is_name_char) ||
            !all_of(line->substr(colon + 1), is_text_char)) {
            return {};
        }
    }
    return {code == 200 ? HttpAnswer::Opens : HttpAnswer::OtherCode, code, {}};
}

// The CONNECT request for tunnel.invalid:443, with the Basic credentials of user:secret or
// without any.
constexpr std::string_view kConnectWithLogin =
    "CONNECT tunnel.invalid:443 HTTP/1.1\r\n"
    "Host: tunnel.invalid:443\r\n"
    "Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"
    "\r\n";
constexpr std::string_view kConnectWithoutLogin =
    "CONNECT tunnel.invalid:443 HTTP/1.1\r\n"
    "Host: tunnel.invalid:443\r\n"
    "\r\n";

void check_http_connect(std::string_view text, bool with_login) {
    static const proxy::ProxyEndpoint with = *proxy::parse_proxy("http://user:secret@127.0.0.1:3128", 1000);
    static const proxy::ProxyEndpoint without = *proxy::parse_proxy("http://127.0.0.1:3128", 1000);
    auto wire = wire_for(text);
    auto tunnel = run(proxy::http_proxy_connect(std::make_unique<ScriptedStream>(wire), with_login ? with : without,
                                                destination()));
    check(wire->written == (with_login ? kConnectWithLogin : kConnectWithoutLogin));

    // The header is read up to its first CR LF CR LF; one that does not end within the limit,
    // or is not UTF-8, never opens a tunnel, and the model has nothing more to say of it.
    const std::size_t end = text.find("\r\n\r\n");
    const bool readable = end != std::string_view::npos && end + 4 <= kHeaderBytes &&
                          qel::utf8::is_valid(text.substr(0, end + 4));
    if (!readable) {
        check(!tunnel.ok() && !tunnel.error().text().empty());
        return;
    }
    const HttpAnswer answer = model_header(text.substr(0, end + 4));
    check(tunnel.ok() == (answer.kind == HttpAnswer::Opens));
    switch (answer.kind) {
        case HttpAnswer::Opens: check(drain(**tunnel) == text.substr(end + 4)); break;
        case HttpAnswer::OtherCode:
            check(tunnel.error().text() == "The HTTP code is not equal 200: " + std::to_string(answer.code));
            break;
        case HttpAnswer::NoCode: check(tunnel.error().text() == "No HTTP code was found in the response"); break;
        case HttpAnswer::Fault:
            check(tunnel.error().text().starts_with("HTTP parse error: "));
            if (!answer.fault.empty()) check(tunnel.error().text() == "HTTP parse error: " + std::string(answer.fault));
            break;
    }
}

// The length of the SOCKS5 answer the model accepts, or none.
std::optional<std::size_t> socks_answer(std::string_view s, bool with_login) {
    auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    if (s.size() < 2 || at(0) != 5) return std::nullopt;
    std::size_t i = 2;
    if (at(1) == 2 && with_login) {
        if (s.size() < 4 || at(2) != 1 || at(3) != 0) return std::nullopt;
        i = 4;
    } else if (at(1) != 0) {
        return std::nullopt;
    }
    if (s.size() < i + 4 || at(i) != 5 || at(i + 1) != 0 || at(i + 2) != 0) return std::nullopt;
    std::size_t address = 0;
    switch (at(i + 3)) {
        case 1: address = 4; break;
        case 4: address = 16; break;
        case 3:
            if (s.size() < i + 5) return std::nullopt;
            address = 1 + at(i + 4);
            break;
        default: return std::nullopt;
    }
    const std::size_t total = i + 4 + address + 2;
    if (s.size() < total) return std::nullopt;
    return total;
}

void check_socks5(std::string_view text, bool with_login) {
    std::optional<proxy::ProxyAuth> auth;
    if (with_login) auth = proxy::ProxyAuth{"user", "secret"};
    auto wire = wire_for(text);
    auto tunnel = run(proxy::socks5_connect(std::make_unique<ScriptedStream>(wire), destination(), auth));
    const auto accepted = socks_answer(text, with_login);
    check(tunnel.ok() == accepted.has_value());
    if (!tunnel.ok()) {
        check(!tunnel.error().text.empty());
        return;
    }
    check(wire->served == *accepted);
    check(drain(**tunnel) == text.substr(*accepted));
    // What was sent: the greeting, the login when the proxy asked for it, the request.
    std::string expected = with_login ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
    if (with_login && static_cast<std::uint8_t>(text[1]) == 2) expected += std::string("\x01\x04user\x06secret");
    expected += std::string("\x05\x01\x00\x03\x0etunnel.invalid\x01\xbb", 21);
    check(wire->written == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    check_parsers(text);
    check_http_connect(text, false);
    check_http_connect(text, true);
    check_socks5(text, false);
    check_socks5(text, true);
    return 0;
}
