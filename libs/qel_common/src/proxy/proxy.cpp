// Proxy setting parsing, the handshake texts and ProxyError's texts.
#include "proxy/proxy.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <sodium.h>

#include "lib/debug_text.hpp"
#include "lib/sodium_once.hpp"

namespace qel::proxy {

namespace {

// The port a SOCKS5 proxy listens on when its setting names none.
constexpr std::uint16_t kDefaultSocks5Port = 1080;
constexpr std::uint16_t kDefaultHttpPort = 80;
constexpr std::uint16_t kDefaultHttpsPort = 443;

// Errors of the system resolver (getaddrinfo's EAI_ codes).
class ResolverCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "resolver"; }
    std::string message(int code) const override { return gai_strerror(code); }
};

// Error categories are compared by address, so there has to be a single instance for equal codes
// to compare equal.
const std::error_category& resolver_category() {
    static const ResolverCategory instance;
    return instance;
}

// The switches over enumerations here have no default, which lets the compiler warn about an
// enumerator without a case. The return after the switch covers values outside the enumeration.
std::string_view kind_name(ProxyError::Kind kind) {
    switch (kind) {
        case ProxyError::Kind::IoError: return "IoError";
        case ProxyError::Kind::TargetParseError: return "TargetParseError";
        case ProxyError::Kind::HttpParseError: return "HttpParseError";
        case ProxyError::Kind::MaximumResponseHeaderLengthExceeded: return "MaximumResponseHeaderLengthExceeded";
        case ProxyError::Kind::EndOfFile: return "EndOfFile";
        case ProxyError::Kind::UrlBadScheme: return "UrlBadScheme";
        case ProxyError::Kind::UrlParseScheme: return "UrlParseScheme";
        case ProxyError::Kind::NoHttpCode: return "NoHttpCode";
        case ProxyError::Kind::HttpCode200: return "HttpCode200";
        case ProxyError::Kind::AddressResolutionFailed: return "AddressResolutionFailed";
        case ProxyError::Kind::SystemTlsError: return "SystemTlsError";
    }
    return "ProxyError";
}

std::string_view http_fault_name(HttpParseFault fault) {
    switch (fault) {
        case HttpParseFault::HeaderName: return "HeaderName";
        case HttpParseFault::HeaderValue: return "HeaderValue";
        case HttpParseFault::NewLine: return "NewLine";
        case HttpParseFault::Status: return "Status";
        case HttpParseFault::Token: return "Token";
        case HttpParseFault::TooManyHeaders: return "TooManyHeaders";
        case HttpParseFault::Version: return "Version";
    }
    return "Fault";
}

// Without a description the status is shown instead, for example "status -9800".
std::string tls_description(const ProxyError& e) {
    if (!e.payload_text().empty()) return e.payload_text();
    return fmt::format("status {}", e.tls_status());
}

// Resolves a SOCKS5 proxy's host: an address literal directly, a name with the system
// resolver (the first address of its answer).
ProxyResult<IpSocketAddress> resolve_socks5_host(const Url& url, std::uint16_t port) {
    // An IPv6 host is taken in its parsed binary form; the other kinds go through the host text
    // below.
    if (url.host_kind == UrlHostKind::Ipv6) return IpSocketAddress::v6_address(url.ip, port);
    const std::string host = url.host.value_or("");
    in_addr v4{};
    // A dotted IPv4 literal is converted here and never reaches the resolver.
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        std::array<std::uint8_t, 4> bytes{};
        std::memcpy(bytes.data(), &v4, 4);
        return IpSocketAddress::v4_address(bytes, port);
    }
    addrinfo hints{};
    // Either address family will do. Naming the socket type keeps the resolver from listing the
    // same address once per type.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
        // EAI_SYSTEM only says that the cause is in errno, so errno is read at once and reported
        // under the system category.
        if (rc == EAI_SYSTEM) return ProxyError::io(std::error_code(errno, std::system_category()));
        return ProxyError::io(std::error_code(rc, resolver_category()));
    }
    // Frees the whole result list on each way out of the function, including the return from
    // inside the loop.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, &freeaddrinfo);
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if (auto addr = IpSocketAddress::from_sockaddr(a->ai_addr)) {
            // The resolver was given no service name, so its addresses carry no usable port; the
            // one from the setting is filled in.
            addr->port = port;
            return *addr;
        }
    }
    // Reached when the answer held no IPv4 or IPv6 address; it is reported as a URL with an empty
    // host.
    return ProxyError::url_parse(UrlParseError::EmptyHost);
}

}  // namespace

// ---- IpSocketAddress ----

IpSocketAddress IpSocketAddress::v4_address(std::array<std::uint8_t, 4> bytes, std::uint16_t port) {
    // The twelve bytes after the address stay zero, which the defaulted comparison relies on
    // because it compares the full array.
    IpSocketAddress a;
    std::memcpy(a.ip.data(), bytes.data(), 4);
    a.port = port;
    return a;
}

IpSocketAddress IpSocketAddress::v6_address(const std::array<std::uint8_t, 16>& bytes, std::uint16_t port) {
    IpSocketAddress a;
    a.v6 = true;
    a.ip = bytes;
    a.port = port;
    return a;
}

// Copies the bytes into a properly typed local instead of casting the pointer, which avoids
// alignment and aliasing trouble. Only the family is checked, so the caller must pass a structure
// of the full size for that family. Ports are converted to host order.
std::optional<IpSocketAddress> IpSocketAddress::from_sockaddr(const sockaddr* addr) {
    if (addr == nullptr) return std::nullopt;
    if (addr->sa_family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, addr, sizeof in);
        std::array<std::uint8_t, 4> bytes{};
        std::memcpy(bytes.data(), &in.sin_addr, 4);
        return v4_address(bytes, ntohs(in.sin_port));
    }
    if (addr->sa_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, addr, sizeof in6);
        std::array<std::uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), &in6.sin6_addr, 16);
        return v6_address(bytes, ntohs(in6.sin6_port));
    }
    return std::nullopt;
}

std::string IpSocketAddress::ip_text() const {
    if (v6) return ipv6_text(ip);
    return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
}

// The brackets separate the colons of an IPv6 address from the one before the port.
std::string IpSocketAddress::text() const {
    if (v6) return fmt::format("[{}]:{}", ip_text(), port);
    return fmt::format("{}:{}", ip_text(), port);
}

// The limit counts bytes: a name of 255 is accepted, one of 256 gives nullopt.
std::optional<ProxyTarget> ProxyTarget::host(std::string name, std::uint16_t port) {
    if (name.size() > kMaxTargetHostLength) return std::nullopt;
    return ProxyTarget{TargetHost{std::move(name), port}};
}

// ---- ProxyError ----

std::string_view http_parse_fault_text(HttpParseFault fault) {
    switch (fault) {
        case HttpParseFault::HeaderName: return "invalid header name";
        case HttpParseFault::HeaderValue: return "invalid header value";
        case HttpParseFault::NewLine: return "invalid new line";
        case HttpParseFault::Status: return "invalid response status";
        case HttpParseFault::Token: return "invalid token";
        case HttpParseFault::TooManyHeaders: return "too many headers";
        case HttpParseFault::Version: return "invalid HTTP version";
    }
    return "invalid response";
}

ProxyError ProxyError::io(std::error_code code) { return io(code, code.message()); }

// Lets a caller pair a generic code with a more exact text, as the TLS steps do. text() shows the
// text alone, debug() shows both.
ProxyError ProxyError::io(std::error_code code, std::string text) {
    ProxyError e(Kind::IoError);
    e.io_ = code;
    e.text_ = std::move(text);
    return e;
}

ProxyError ProxyError::target_parse(std::string text) {
    ProxyError e(Kind::TargetParseError);
    e.text_ = std::move(text);
    return e;
}

ProxyError ProxyError::http_parse(HttpParseFault fault) {
    ProxyError e(Kind::HttpParseError);
    e.fault_ = fault;
    return e;
}

// The size shares its field with the HTTP code of http_code; the kind decides which of the two it
// is.
ProxyError ProxyError::maximum_response_header_length(std::size_t size) {
    ProxyError e(Kind::MaximumResponseHeaderLengthExceeded);
    e.number_ = size;
    return e;
}

ProxyError ProxyError::end_of_file() { return ProxyError(Kind::EndOfFile); }

ProxyError ProxyError::url_bad_scheme(std::string text) {
    ProxyError e(Kind::UrlBadScheme);
    e.text_ = std::move(text);
    return e;
}

ProxyError ProxyError::url_parse(UrlParseError error) {
    ProxyError e(Kind::UrlParseScheme);
    e.url_ = error;
    return e;
}

ProxyError ProxyError::no_http_code() { return ProxyError(Kind::NoHttpCode); }

// Despite the name of the kind, its display text describes a status code that is not 200.
ProxyError ProxyError::http_code(std::uint16_t code) {
    ProxyError e(Kind::HttpCode200);
    e.number_ = code;
    return e;
}

ProxyError ProxyError::address_resolution_failed(std::string text) {
    ProxyError e(Kind::AddressResolutionFailed);
    e.text_ = std::move(text);
    return e;
}

ProxyError ProxyError::system_tls(std::int32_t status, std::string description) {
    ProxyError e(Kind::SystemTlsError);
    e.status_ = status;
    e.text_ = std::move(description);
    return e;
}

// The wording for people, which to_error() passes on to callers. For a code of 407 it gives "The
// HTTP code is not equal 200: 407".
std::string ProxyError::text() const {
    switch (kind_) {
        case Kind::IoError: return "IO Error: " + text_;
        case Kind::TargetParseError: return "Target parse error: " + text_;
        case Kind::HttpParseError: return fmt::format("HTTP parse error: {}", http_parse_fault_text(fault_));
        case Kind::MaximumResponseHeaderLengthExceeded:
            return fmt::format("The maximum response header length is exceeded: {}", number_);
        case Kind::EndOfFile: return "The end of file is reached";
        case Kind::UrlBadScheme: return "The url is error: " + text_;
        case Kind::UrlParseScheme: return fmt::format("The url parse error: {}", url_parse_error_text(url_));
        case Kind::NoHttpCode: return "No HTTP code was found in the response";
        case Kind::HttpCode200: return fmt::format("The HTTP code is not equal 200: {}", number_);
        case Kind::AddressResolutionFailed: return "The proxy address resolution failed: " + text_;
        case Kind::SystemTlsError: return "System TLS error: " + tls_description(*this);
    }
    return "proxy error";
}

// The form for log records. It names the kind and adds the payload, so two errors with similar
// display texts can still be told apart.
std::string ProxyError::debug() const {
    const std::string_view name = kind_name(kind_);
    switch (kind_) {
        case Kind::IoError:
            // Doubled braces are literal ones in a format string. An error made from
            // std::errc::io_error starts as "IoError(generic { code: ", followed by the number and
            // the quoted text.
            return fmt::format("{}({} {{ code: {}, message: {} }})", name, io_.category().name(), io_.value(),
                               debug_quoted(text_));
        case Kind::TargetParseError:
        case Kind::UrlBadScheme:
        case Kind::AddressResolutionFailed:
            return fmt::format("{}({})", name, debug_quoted(text_));
        case Kind::HttpParseError: return fmt::format("{}({})", name, http_fault_name(fault_));
        case Kind::MaximumResponseHeaderLengthExceeded:
        case Kind::HttpCode200:
            return fmt::format("{}({})", name, number_);
        case Kind::UrlParseScheme: return fmt::format("{}({})", name, url_parse_error_name(url_));
        // Shows the status without the description, for example "SystemTlsError(-9800)"; the
        // description appears in text() and source_text().
        case Kind::SystemTlsError: return fmt::format("{}({})", name, status_);
        case Kind::EndOfFile:
        case Kind::NoHttpCode:
            return std::string(name);
    }
    return std::string(name);
}

std::optional<std::string> ProxyError::source_text() const {
    switch (kind_) {
        case Kind::IoError: return text_;
        case Kind::HttpParseError: return std::string(http_parse_fault_text(fault_));
        case Kind::UrlParseScheme: return std::string(url_parse_error_text(url_));
        case Kind::SystemTlsError: return tls_description(*this);
        default: return std::nullopt;
    }
}

// ---- the setting ----

std::string mask_credentials(std::string_view text) {
    // Searches from the end because a password may itself contain '@'. For "u:p@q@host" the result
    // is "***@host"; cutting at the first '@' would leave "q" readable.
    const std::size_t at = text.rfind('@');
    if (at == std::string_view::npos) return std::string(text);
    return std::string(kCredentialsMask) + std::string(text.substr(at));
}

ProxyResult<Url> parse_proxy_url(std::string_view text) {
    auto parsed = parse_url(text);
    if (auto* error = std::get_if<UrlParseError>(&parsed)) return ProxyError::url_parse(*error);
    Url& url = std::get<Url>(parsed);
    // The URL's text includes its credentials, so it is masked before it goes into the error.
    if (!url.host) return ProxyError::url_bad_scheme(mask_credentials(url.serialize()));
    // The name refers to a value inside the local variant, so the explicit move is needed to avoid
    // a copy.
    return std::move(url);
}

ProxyResult<ProxyEndpoint> parse_proxy(std::string_view text, std::uint64_t ms_timeout) {
    auto first = parse_proxy_url(text);
    // Only a text that doesn't parse gets this second try; a URL that parses but has no host keeps
    // its error. If the second try fails too, its error replaces the first one.
    if (!first.ok() && first.error().kind() == ProxyError::Kind::UrlParseScheme) {
        // No URL at all: an address without scheme is a SOCKS5 proxy.
        first = parse_proxy_url("socks5://" + std::string(text));
    }
    if (!first.ok()) return std::move(first).error();
    // This refers into the result above, which therefore has to stay alive and unmoved for the
    // rest of the function.
    const Url& url = *first;

    ProxyEndpoint endpoint;
    // The port is added only when the URL carries one, so the target may end up without it;
    // proxy_target_with_default_port deals with that later.
    const std::string host_and_port =
        *url.host + (url.port ? fmt::format(":{}", *url.port) : std::string());
    if (url.scheme == "http") {
        endpoint.kind = HttpProxy{host_and_port};
    } else if (url.scheme == "https") {
        endpoint.kind = HttpsProxy{host_and_port};
    } else if (url.scheme == "socks5") {
        // Resolving happens once, here, and the endpoint keeps the address instead of the name.
        // With no port in the setting, 1080 is used.
        auto addr = resolve_socks5_host(url, url.port.value_or(kDefaultSocks5Port));
        if (!addr.ok()) return std::move(addr).error();
        endpoint.kind = Socks5Proxy{*addr};
    } else {
        // Only the scheme goes into the error, so no credentials need masking.
        return ProxyError::url_bad_scheme(url.scheme);
    }
    // A user name alone gives no credentials.
    if (!url.password.empty()) set_proxy_auth(endpoint, url.username, url.password);
    endpoint.ms_timeout = ms_timeout;
    return endpoint;
}

void set_proxy_auth(ProxyEndpoint& endpoint, std::string username, std::string password) {
    endpoint.auth = ProxyAuth{std::move(username), std::move(password)};
}

std::string proxy_target_with_default_port(const ProxyEndpoint& endpoint) {
    if (const auto* http = std::get_if<HttpProxy>(&endpoint.kind)) {
        if (http->proxy_target.find(':') != std::string::npos) return http->proxy_target;
        return fmt::format("{}:{}", http->proxy_target, kDefaultHttpPort);
    }
    if (const auto* https = std::get_if<HttpsProxy>(&endpoint.kind)) {
        if (https->proxy_target.find(':') != std::string::npos) return https->proxy_target;
        return fmt::format("{}:{}", https->proxy_target, kDefaultHttpsPort);
    }
    // A SOCKS5 address holds its port already, as parse_proxy put in the default where none was
    // given.
    return std::get<Socks5Proxy>(endpoint.kind).proxy_addr.text();
}

std::string proxy_host(const ProxyEndpoint& endpoint) {
    const std::string* target = nullptr;
    if (const auto* http = std::get_if<HttpProxy>(&endpoint.kind)) target = &http->proxy_target;
    if (const auto* https = std::get_if<HttpsProxy>(&endpoint.kind)) target = &https->proxy_target;
    if (target == nullptr) return std::get<Socks5Proxy>(endpoint.kind).proxy_addr.ip_text();
    // Brackets must be handled before the search for a colon, since an IPv6 address contains
    // colons itself. For "[::1]:443" the closing bracket is at 4, so three characters from
    // position 1 give "::1".
    if (!target->empty() && target->front() == '[') {
        const auto close = target->find(']');
        return target->substr(1, close == std::string::npos ? std::string::npos : close - 1);
    }
    // Without a colon the search gives npos, and substr then returns the full target.
    return target->substr(0, target->find(':'));
}

// The host is inserted as given, so an IPv6 address must come with its brackets, the way
// target_host_port returns it.
std::string http_connect_request(const ProxyEndpoint& endpoint, std::string_view host, std::uint16_t port) {
    std::string request = fmt::format("CONNECT {}:{} HTTP/1.1\r\nHost: {}:{}\r\n", host, port, host, port);
    if (endpoint.auth) {
        // libsodium has to be initialized before its functions are used.
        ensure_sodium();
        std::string credentials = endpoint.auth->username + ":" + endpoint.auth->password;
        // The computed length includes the terminating null: "a:b" has 3 bytes, which gives 4
        // characters plus 1. The resize below cuts that null off, or it would end up in the header
        // line.
        std::string encoded(sodium_base64_ENCODED_LEN(credentials.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(credentials.data()),
                          credentials.size(), sodium_base64_VARIANT_ORIGINAL);
        encoded.resize(std::strlen(encoded.c_str()));
        request += "Proxy-Authorization: Basic " + encoded + "\r\n";
        // Wipes these two buffers once the header line is built. sodium_memzero is used because
        // the compiler may drop an ordinary clearing of memory that is not read again.
        sodium_memzero(encoded.data(), encoded.size());
        sodium_memzero(credentials.data(), credentials.size());
    }
    // The empty line ends the request's header, so it must come after the optional authorization
    // line.
    request += "\r\n";
    return request;
}

// A host name is returned unchanged, while an IPv6 address gets the brackets that
// http_connect_request needs in front of the port.
std::pair<std::string, std::uint16_t> target_host_port(const ProxyTarget& target) {
    if (const auto* host = std::get_if<TargetHost>(&target.value)) return {host->host, host->port};
    const auto& addr = std::get<IpSocketAddress>(target.value);
    return {addr.v6 ? fmt::format("[{}]", addr.ip_text()) : addr.ip_text(), addr.port};
}

}  // namespace qel::proxy
