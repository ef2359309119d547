// The proxy client's vocabulary: the proxy setting parsed into an endpoint with credentials,
// the texts the handshakes need, the far end of a tunnel, and ProxyError with its texts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "lib/result.hpp"
#include "proxy/url.hpp"

struct sockaddr;

namespace qel::proxy {

// An IPv4 or IPv6 address with a port.
struct IpSocketAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> ip{};  // network order; IPv4 in the first four bytes
    std::uint16_t port = 0;

    static IpSocketAddress v4_address(std::array<std::uint8_t, 4> bytes, std::uint16_t port);
    static IpSocketAddress v6_address(const std::array<std::uint8_t, 16>& bytes, std::uint16_t port);
    // From a sockaddr_in or sockaddr_in6; nullopt for any other family.
    static std::optional<IpSocketAddress> from_sockaddr(const sockaddr* addr);
    // Dotted IPv4 or shortest IPv6, without brackets or port.
    std::string ip_text() const;
    // "1.2.3.4:80" or "[2001:db8::1]:80".
    std::string text() const;

    bool operator==(const IpSocketAddress&) const = default;
};

enum class ProxyScheme : std::uint8_t { Http, Https, Socks5 };

struct ProxyAuth {
    std::string username;
    std::string password;
    bool operator==(const ProxyAuth&) const = default;
};

// Http and Https proxies are named by host text (and port when not the scheme's default),
// a SOCKS5 proxy by the address its host resolved to.
struct HttpProxy {
    std::string proxy_target;
    bool operator==(const HttpProxy&) const = default;
};
struct HttpsProxy {
    std::string proxy_target;
    bool operator==(const HttpsProxy&) const = default;
};
struct Socks5Proxy {
    IpSocketAddress proxy_addr;
    bool operator==(const Socks5Proxy&) const = default;
};

struct ProxyEndpoint {
    std::variant<HttpProxy, HttpsProxy, Socks5Proxy> kind;
    std::optional<ProxyAuth> auth;
    std::uint64_t ms_timeout = 0;  // the proxy connection and each handshake run under it

    ProxyScheme scheme() const { return static_cast<ProxyScheme>(kind.index()); }
    bool operator==(const ProxyEndpoint&) const = default;
};

// The longest host name a tunnel's destination may carry (one length byte in SOCKS5).
inline constexpr std::size_t kMaxTargetHostLength = 255;

struct TargetHost {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const TargetHost&) const = default;
};

// The destination of a tunnel: an IP socket address or a host name with a port.
struct ProxyTarget {
    std::variant<IpSocketAddress, TargetHost> value;

    // None when the name is longer than kMaxTargetHostLength.
    static std::optional<ProxyTarget> host(std::string name, std::uint16_t port);
    static ProxyTarget address(IpSocketAddress addr) { return ProxyTarget{addr}; }
    bool operator==(const ProxyTarget&) const = default;
};

// Faults of the HTTP response-header parser.
enum class HttpParseFault : std::uint8_t { HeaderName, HeaderValue, NewLine, Status, Token, TooManyHeaders, Version };
// "invalid header name", ..., "invalid HTTP version".
std::string_view http_parse_fault_text(HttpParseFault fault);

// The error of every proxy step.
class ProxyError {
public:
    enum class Kind : std::uint8_t {
        IoError,
        TargetParseError,
        HttpParseError,
        MaximumResponseHeaderLengthExceeded,
        EndOfFile,
        UrlBadScheme,
        UrlParseScheme,
        NoHttpCode,
        HttpCode200,
        AddressResolutionFailed,
        SystemTlsError,
    };

    // An I/O error; its text defaults to the code's message.
    static ProxyError io(std::error_code code);
    static ProxyError io(std::error_code code, std::string text);
    static ProxyError target_parse(std::string text);
    static ProxyError http_parse(HttpParseFault fault);
    static ProxyError maximum_response_header_length(std::size_t size);
    static ProxyError end_of_file();
    static ProxyError url_bad_scheme(std::string text);
    static ProxyError url_parse(UrlParseError error);
    static ProxyError no_http_code();
    static ProxyError http_code(std::uint16_t code);
    static ProxyError address_resolution_failed(std::string text);
    // `description` is the system TLS client's own text for the status.
    static ProxyError system_tls(std::int32_t status, std::string description);

    Kind kind() const { return kind_; }
    // The display text, e.g. "The HTTP code is not equal 200: 407".
    std::string text() const;
    // The variant's name, with the payload's debug form in parentheses: "HttpCode200(407)".
    std::string debug() const;
    // The underlying error's text, for IoError, HttpParseError, UrlParseScheme and
    // SystemTlsError; none for the other variants.
    std::optional<std::string> source_text() const;
    // As the error value of operations that return qel::Result.
    Error to_error() const { return Error(text()); }

    // Payload accessors; each is meaningful only for its variant.
    const std::error_code& io_code() const { return io_; }
    const std::string& payload_text() const { return text_; }  // text payloads, I/O and TLS texts
    HttpParseFault http_fault() const { return fault_; }
    UrlParseError url_error() const { return url_; }
    std::uint64_t number() const { return number_; }  // header length, HTTP code
    std::int32_t tls_status() const { return status_; }

    bool operator==(const ProxyError&) const = default;

private:
    explicit ProxyError(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::string text_;
    std::error_code io_;
    HttpParseFault fault_ = HttpParseFault::Token;
    UrlParseError url_ = UrlParseError::EmptyHost;
    std::uint64_t number_ = 0;
    std::int32_t status_ = 0;
};

// The result of a proxy step: a value or a ProxyError (the API of qel::Result).
template <class T>
class [[nodiscard]] ProxyResult {
public:
    ProxyResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}          // NOLINT
    ProxyResult(ProxyError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const ProxyError& error() const& { return std::get<1>(v_); }
    ProxyError&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, ProxyError> v_;
};

// Stands in for whatever precedes the last '@' of a quoted proxy setting: user names and
// passwords never reach an error text or a record.
inline constexpr std::string_view kCredentialsMask = "***";

// `text` with everything before its last '@' replaced by kCredentialsMask; unchanged without '@'.
std::string mask_credentials(std::string_view text);

// Parses a URL for the proxy setting: no URL is UrlParseScheme, a URL without host is
// UrlBadScheme with the URL's text, its credentials masked.
ProxyResult<Url> parse_proxy_url(std::string_view text);

// Parses the proxy setting (a URL, or an address without scheme taken as SOCKS5). A SOCKS5
// host name is resolved here, blocking the calling thread.
ProxyResult<ProxyEndpoint> parse_proxy(std::string_view text, std::uint64_t ms_timeout);

// Replaces the endpoint's credentials.
void set_proxy_auth(ProxyEndpoint& endpoint, std::string username, std::string password);

// "host:port" of the proxy, the scheme's default port added when none is given.
std::string proxy_target_with_default_port(const ProxyEndpoint& endpoint);

// The proxy's host without port (an IPv6 address without brackets).
std::string proxy_host(const ProxyEndpoint& endpoint);

// The HTTP CONNECT request for `host`:`port`, with a Basic Proxy-Authorization line when the
// endpoint has credentials.
std::string http_connect_request(const ProxyEndpoint& endpoint, std::string_view host, std::uint16_t port);

// The destination's host text (an IPv6 address in square brackets) and port.
std::pair<std::string, std::uint16_t> target_host_port(const ProxyTarget& target);

}  // namespace qel::proxy
