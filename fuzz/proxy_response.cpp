// Fuzzes what the proxy handshakes read from a proxy. The input is used four ways:
// - as a response header for its parser: a status code is only found behind an HTTP/1.0 or
//   HTTP/1.1 status line;
// - as a tunnel-target text: an address target reads back the same from its own host and port
//   text, and names stay within their limit;
// - as everything an HTTP proxy answers to CONNECT, served in pieces: the request written is
//   the CONNECT request; the tunnel opens exactly when the header up to its first empty line
//   is within the limit, valid UTF-8 and parses to status 200, and then the tunnel gives the
//   bytes after that header unchanged;
// - as everything a SOCKS5 proxy answers, with and without credentials: the tunnel opens
//   exactly when the bytes are a method choice we offered, an accepted login when one was
//   asked for, and a success reply with an address, and then the tunnel gives the bytes after
//   the reply unchanged.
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

void check_http_connect(std::string_view text) {
    static const proxy::ProxyEndpoint endpoint = *proxy::parse_proxy("http://user:secret@127.0.0.1:3128", 1000);
    auto wire = wire_for(text);
    auto tunnel = run(proxy::http_proxy_connect(std::make_unique<ScriptedStream>(wire), endpoint, destination()));
    const auto [host, port] = proxy::target_host_port(destination());
    check(wire->written == proxy::http_connect_request(endpoint, host, port));

    // The header as the model reads it: up to the first empty line.
    const std::size_t end = text.find("\r\n\r\n");
    bool opens = false;
    if (end != std::string_view::npos) {
        const std::string_view header = text.substr(0, end + 4);
        const auto parsed = proxy::parse_response_header(header);
        opens = header.size() <= proxy::kMaxResponseHeaderLength && qel::utf8::is_valid(header) && parsed.ok() &&
                parsed->code == 200;
    }
    check(tunnel.ok() == opens);
    if (opens) check(drain(**tunnel) == text.substr(end + 4));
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
    check_http_connect(text);
    check_socks5(text, false);
    check_socks5(text, true);
    return 0;
}
